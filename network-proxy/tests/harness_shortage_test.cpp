// The harness short of threads, of address space or of a reader for its
// output: it starts and serves, or says in one line that it cannot start; a
// request that gets no thread fails alone; and SIGTERM or SIGINT always ends
// it. Also the test helper's own start, for a harness that ends before its
// first line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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

extern char** environ;

namespace qv::network_proxy {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CommandResult;
using testing::HttpOrigin;
using testing::ProxyHarness;
using testing::TlsOrigin;
using testing::run_command;

// The harness started behind `prefix` (a command that sets a limit and then
// runs the rest: prlimit, setpriv), its standard output read line by line and
// its standard error kept. With `read_output` false only the first line is
// read, and the rest stays in the pipe.
class HarnessUnder {
public:
    HarnessUnder(const json& config, const std::vector<std::string>& prefix, std::vector<std::string> options = {},
                 bool read_output = true)
        : dir_(std::filesystem::temp_directory_path(), "qv-harness-shortage"), read_output_(read_output) {
        // Readable by a harness that runs as another user.
        ::chmod(dir_.path().c_str(), 0755);
        const std::string path = dir_ / "config.json";
        std::ofstream(path) << config.dump();
        ::chmod(path.c_str(), 0644);
        std::vector<std::string> argv = prefix;
        for (const auto& arg : {std::string(QV_PROXY_HARNESS), std::string("--config"), path}) argv.push_back(arg);
        argv.insert(argv.end(), options.begin(), options.end());

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        reader_ = std::thread([this] { read_lines(); });
        error_reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const auto n = ::read(err_, buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                error_.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                error_closed_ = true;
            }
            cv_.notify_all();
        });
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 60s, [&] { return !lines_.empty() || output_closed_; });
        if (!lines_.empty()) {
            const auto first = json::parse(lines_.front(), nullptr, false);
            if (first.is_object() && first.contains("http") && first["http"].is_string()) {
                const std::string http = first["http"];
                port_ = static_cast<std::uint16_t>(std::stoi(http.substr(http.rfind(':') + 1)));
            }
        }
    }
    ~HarnessUnder() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        reader_.join();
        error_reader_.join();
        ::close(out_);
        ::close(err_);
    }

    // The listeners' port, when the first line named them.
    std::optional<std::uint16_t> port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Waits up to `limit` for the harness to end on its own: its exit status
    // (-1 for a signal), or nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return status_;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }
    // Sends `signal` and waits; a harness that has not ended within `limit`
    // is left to the destructor to kill.
    std::optional<int> stop(int signal, std::chrono::milliseconds limit) {
        ::kill(pid_, signal);
        return wait(limit);
    }

    // Standard error so far.
    std::string error_text() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // All of standard error, once the harness has ended (waiting up to 10
    // seconds for its end to reach the reader).
    std::string error_text_at_end() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return error_closed_; });
        return error_;
    }
    // Waits up to 10 seconds for `count` lines holding `text`; answers how
    // many there are.
    std::size_t wait_for_lines(const std::string& text, std::size_t count) {
        std::unique_lock lock(mutex_);
        std::size_t found = 0;
        cv_.wait_for(lock, 10s, [&] {
            found = static_cast<std::size_t>(std::count_if(
                lines_.begin(), lines_.end(), [&](const auto& line) { return line.find(text) != std::string::npos; }));
            return found >= count || output_closed_;
        });
        return found;
    }

private:
    void read_lines() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            // Byte by byte until the first line when the rest is to stay in
            // the pipe.
            const bool first_only = !read_output_;
            const auto n = ::read(out_, buffer, first_only ? 1 : sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            bool done = false;
            while ((newline = pending.find('\n')) != std::string::npos) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, newline));
                }
                cv_.notify_all();
                pending.erase(0, newline + 1);
                done = first_only;
            }
            if (done) return;
        }
        {
            std::lock_guard lock(mutex_);
            output_closed_ = true;
        }
        cv_.notify_all();
    }

    test_support::ScratchDir dir_;
    const bool read_output_;
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::optional<int> status_;
    std::optional<std::uint16_t> port_;
    std::thread reader_;
    std::thread error_reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool output_closed_ = false;
    std::string error_;
    bool error_closed_ = false;
};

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
        HarnessUnder unlimited(config, {});
        ASSERT_TRUE(unlimited.port()) << unlimited.error_text();
        idle_threads = thread_count(unlimited.pid());
        EXPECT_EQ(unlimited.stop(SIGTERM, 10s), 0);
    }
    const int limit = static_cast<int>(idle_threads) + c.spare;
    // Its own among the cases of this process and among the processes that
    // run cases side by side: four ids to a process id, past the ids of real
    // users (a process id is below 2^22, so the id stays below 2^25).
    const uid_t user = 100000 + static_cast<uid_t>(::getpid()) * 4 + static_cast<uid_t>(c.spare + 1);
    HarnessUnder harness(config,
                         {"prlimit", fmt::format("--nproc={}:{}", limit, limit), "--", "setpriv",
                          fmt::format("--reuid={}", user), fmt::format("--regid={}", user), "--clear-groups", "--"});
    if (c.spare < 0) {
        ASSERT_FALSE(harness.port());
        EXPECT_EQ(harness.wait(10s), 1);
        const std::string error = harness.error_text_at_end();
        expect_one_start_line(error);
        EXPECT_NE(error.find("Resource temporarily unavailable"), std::string::npos) << error;
        return;
    }
    ASSERT_TRUE(harness.port()) << harness.error_text();
    // Twice: the pool that could not get a thread is not broken for the next
    // lookup.
    for (int round = 0; round < 2; ++round) {
        const auto answer = curl_get(*harness.port(), origin.port());
        EXPECT_EQ(answer.out, c.spare == 0 ? "502" : "200") << "round " << round;
    }
    if (c.spare == 0) {
        // One line for each failed request.
        EXPECT_EQ(harness.wait_for_lines("start a lookup thread: Resource temporarily unavailable", 2), 2u);
    } else {
        EXPECT_EQ(origin.requests(), 2);
    }
    EXPECT_EQ(harness.stop(c.stop_signal, 10s), 0) << harness.error_text();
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
    HarnessUnder harness(config, {"prlimit", fmt::format("--as={}:{}", bytes, bytes), "--"});
    if (!harness.port()) {
        EXPECT_EQ(harness.wait(10s), 1);
        expect_one_start_line(harness.error_text_at_end());
        return;
    }
    for (int round = 0; round < 3; ++round) {
        const auto answer = run_command({"curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                         testing::testdata_path("ca.pem"), "-p", "-x",
                                         fmt::format("http://127.0.0.1:{}", *harness.port()),
                                         fmt::format("https://origin.test:{}/", origin.port())});
        // Served, or refused for want of memory; never left without an
        // answer (curl's time limit, status 28).
        EXPECT_NE(answer.status, 28) << "round " << round;
    }
    EXPECT_EQ(harness.stop(SIGTERM, 10s), 0) << harness.error_text();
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
    HarnessUnder harness(config, {}, {"--stop-limit", "0.3"}, false);
    ASSERT_TRUE(harness.port()) << harness.error_text();
    // Refusals write three lines each (audit, blocked, WARN), until the pipe
    // is full.
    std::string requests;
    for (int i = 0; i < 400; ++i) requests += "GET http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\n\r\n";
    testing::RawClient client(*harness.port());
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
