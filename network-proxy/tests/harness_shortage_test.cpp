// The harness short of threads, of address space or of a reader for its
// output: it starts and serves, or says in one line that it cannot start; a
// request that gets no thread fails alone; and SIGTERM or SIGINT always ends
// it. Also the test helper's own start, for a harness that ends before its
// first line.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.hpp"
#include "loopback_peers.hpp"
#include "mitm/test_ca.hpp"
#include "mitm/tls_origin.hpp"
#include "proxy_process.hpp"

namespace qv::network_proxy {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CommandResult;
using testing::HarnessOptions;
using testing::HttpOrigin;
using testing::ProxyHarness;
using testing::TlsOrigin;
using testing::run_command;

// The harness started behind `prefix` (a command that sets a limit and then
// runs the rest: prlimit, setpriv), its standard error kept; one that does not
// start is left for the test to look at.
HarnessOptions under(std::vector<std::string> prefix) {
    HarnessOptions options;
    options.prefix = std::move(prefix);
    options.capture_stderr = true;
    options.must_start = false;
    return options;
}

// The one line of a harness that cannot start.
void expect_one_start_line(const std::string& error_text) {
    EXPECT_EQ(error_text.rfind("qv-proxy-harness: cannot start: ", 0), 0u) << error_text;
    EXPECT_EQ(std::count(error_text.begin(), error_text.end(), '\n'), 1) << error_text;
}

std::size_t thread_count(pid_t pid) {
    std::error_code ignored;
    const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ignored);
    return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// ---- threads ---------------------------------------------------------------

// A plain request to a name in the `resolve` table: the dial looks the name up
// on the lookup pool, so each lookup needs a pool thread.
json lookup_config() {
    return json{{"enabled", true},
                {"allow_local_binding", true},
                {"domains", {{"allow", {"origin.test"}}}},
                {"resolve", {{"origin.test", {"127.0.0.1"}}}},
                {"socks5", false},
                {"threads", 2}};
}

CommandResult curl_get(std::uint16_t proxy_port, std::uint16_t origin_port) {
    return run_command({"curl", "-sS", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                        fmt::format("http://127.0.0.1:{}", proxy_port),
                        fmt::format("http://origin.test:{}/echo-head", origin_port)});
}

// Threads the system grants beyond those the idle harness runs: fewer than
// none leave a worker without its thread; none leave the lookup pool without
// any; one gives it one.
struct ThreadCase {
    const char* name;
    int spare;
    int stop_signal;
};

void PrintTo(const ThreadCase& c, std::ostream* out) { *out << c.name; }

class HarnessThreadLimitTest : public ::testing::TestWithParam<ThreadCase> {};

// RLIMIT_NPROC counts the tasks of a real user id and is not enforced for
// root: the harness runs as a user id of its own, so that only its own
// threads count, and the limit is set before that user id takes over.
TEST_P(HarnessThreadLimitTest, StartsAndServesOrSaysItCannotAndEndsOnItsSignal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the harness as a user id of its own";
    const ThreadCase& c = GetParam();
    HttpOrigin origin;
    const json config = lookup_config();

    // The idle harness's threads in this build (its workers, and any thread of
    // a sanitizer's runtime), counted without a limit.
    std::size_t idle_threads = 0;
    {
        ProxyHarness unlimited(config);
        idle_threads = thread_count(unlimited.pid());
        EXPECT_EQ(unlimited.stop(SIGTERM), 0);
    }
    const int limit = static_cast<int>(idle_threads) + c.spare;
    // Its own among the cases of this process and among the processes that
    // run cases side by side: four ids to a process id, past the ids of real
    // users (a process id is below 2^22, so the id stays below 2^25).
    const uid_t user = 100000 + static_cast<uid_t>(::getpid()) * 4 + static_cast<uid_t>(c.spare + 1);
    ProxyHarness harness(config, under({"prlimit", fmt::format("--nproc={}:{}", limit, limit), "--", "setpriv",
                                        fmt::format("--reuid={}", user), fmt::format("--regid={}", user),
                                        "--clear-groups", "--"}));
    if (c.spare < 0) {
        ASSERT_FALSE(harness.started());
        EXPECT_EQ(harness.wait(ProxyHarness::STOP_LIMIT), 1);
        const std::string error = harness.error_text_at_end();
        expect_one_start_line(error);
        EXPECT_NE(error.find("Resource temporarily unavailable"), std::string::npos) << error;
        return;
    }
    ASSERT_TRUE(harness.started()) << harness.error_text();
    // Twice: the pool that could not get a thread is not broken for the next
    // lookup.
    for (int round = 0; round < 2; ++round) {
        const auto answer = curl_get(harness.port(), origin.port());
        EXPECT_EQ(answer.out, c.spare == 0 ? "502" : "200") << "round " << round;
    }
    if (c.spare == 0) {
        // One line for each failed request.
        EXPECT_EQ(harness.wait_for_lines("start a lookup thread: Resource temporarily unavailable", 2), 2u);
    } else {
        EXPECT_EQ(origin.requests(), 2);
    }
    EXPECT_EQ(harness.stop(c.stop_signal), 0) << harness.error_text();
}

INSTANTIATE_TEST_SUITE_P(Threads, HarnessThreadLimitTest,
                         ::testing::Values(ThreadCase{"TooFewForTheWorkers", -1, SIGTERM},
                                           ThreadCase{"NoneForLookups", 0, SIGTERM},
                                           ThreadCase{"OneForLookups", 1, SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- address space ---------------------------------------------------------

// Intercepted GETs in limited mode to a name in the `resolve` table, as the
// harness is used, with as many workers as a machine of 8 CPUs gets: the
// guard's lookup, the dial's lookup and the TLS set-up all take what the limit
// leaves.
class HarnessAddressSpaceTest : public ::testing::TestWithParam<int> {};

TEST_P(HarnessAddressSpaceTest, StartsAndServesOrSaysItCannotAndEndsOnSigterm) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any limit here leaves";
#endif
    TlsOrigin origin("origin.test");
    const json config{{"enabled", true},
                      {"mode", "limited"},
                      {"domains", {{"allow", {"origin.test"}}}},
                      {"allow_local_binding", true},
                      {"resolve", {{"origin.test", {"127.0.0.1"}}}},
                      {"threads", 8},
                      {"mitm",
                       {{"ca_cert", testing::testdata_path("ca.pem")},
                        {"ca_key", testing::testdata_path("ca.key")},
                        {"root_store", testing::testdata_path("ca.pem")}}}};
    const long bytes = static_cast<long>(GetParam()) * 1024 * 1024;
    ProxyHarness harness(config, under({"prlimit", fmt::format("--as={}:{}", bytes, bytes), "--"}));
    if (!harness.started()) {
        EXPECT_EQ(harness.wait(ProxyHarness::STOP_LIMIT), 1);
        expect_one_start_line(harness.error_text_at_end());
        return;
    }
    for (int round = 0; round < 3; ++round) {
        const auto answer = run_command({"curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                         testing::testdata_path("ca.pem"), "-p", "-x",
                                         fmt::format("http://127.0.0.1:{}", harness.port()),
                                         fmt::format("https://origin.test:{}/", origin.port())});
        // Served, or refused for want of memory; never left without an
        // answer (curl's time limit, status 28).
        EXPECT_NE(answer.status, 28) << "round " << round;
    }
    EXPECT_EQ(harness.stop(SIGTERM), 0) << harness.error_text();
}

INSTANTIATE_TEST_SUITE_P(AddressSpace, HarnessAddressSpaceTest, ::testing::Values(160, 224, 288, 384, 512),
                         [](const auto& info) { return fmt::format("Mebibytes{}", info.param); });

// ---- stopping --------------------------------------------------------------

// Whether a thread of `pid` is inside a write to its standard output, as the
// kernel shows the system call a task is blocked in.
bool writing_to_standard_output(pid_t pid) {
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        std::string first;
        if (in >> number >> first && number == SYS_write && first == "0x1") return true;
    }
    return false;
}

// A harness whose standard output nobody reads: its workers block writing
// lines, so stopping cannot join them. SIGTERM ends it all the same, after
// --stop-limit, with status 1 and one line on standard error.
TEST(HarnessStop, EndsOnSigtermWhenItsWorkersAreStuckWritingLines) {
    const json config{{"enabled", true}, {"domains", {{"deny", {"denied.test"}}}}, {"socks5", false}, {"threads", 2}};
    HarnessOptions options;
    options.extra_args = {"--stop-limit", "0.3"};
    options.capture_stderr = true;
    options.read_output = false;
    ProxyHarness harness(config, options);
    // Refusals write three lines each (audit, blocked, WARN), until the pipe
    // is full.
    std::string requests;
    for (int i = 0; i < 400; ++i) requests += "GET http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\n\r\n";
    testing::RawClient client(harness.port());
    client.send(requests);
    bool stuck = false;
    for (int i = 0; i < 2000 && !stuck; ++i) {
        stuck = writing_to_standard_output(harness.pid());
        if (!stuck) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(stuck) << "no worker of the harness ever waited to write a line";
    EXPECT_EQ(harness.stop(SIGTERM, 5s), 1);
    EXPECT_EQ(harness.error_text_at_end(),
              "qv-proxy-harness: stopping took longer than 300 ms; exiting without waiting for the workers\n");
}

// ---- the test helper -------------------------------------------------------

// A harness that ends before its first line (here refusing its
// configuration) fails the test that started it, at once; the helper's reader
// is joined and the process left running on.
TEST(ProxyHarnessStart, HarnessThatEndsBeforeItsFirstLineFailsTheTestAlone) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(ProxyHarness(json{{"no_such_member", true}}), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, ProxyHarness::START_LIMIT / 4);
}

}  // namespace
}  // namespace qv::network_proxy
