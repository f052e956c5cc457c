// Run mode through the real launcher binary, with the test stand-in at
// /usr/bin/sandbox-exec inside a private mount namespace.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network_proxy/proxy.hpp"
#include "network_proxy/proxy_runtime.hpp"
#include "protocol/permissions.hpp"
#include "sandboxing/seatbelt.hpp"
#include "standin_namespace.hpp"

namespace {

using namespace qv::launcher::testing;
using namespace std::chrono_literals;

// Test names and failure messages show a case by its name.
template <class Case>
    requires requires(const Case& c) { c.name; }
// Lets googletest print any case type with a name member. StatusCase and SignalCase define their
// own non-template friends, which overload resolution prefers.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Shell scripts whose members must not keep the test's pipes open after the
// group is gone: only the shell itself writes to standard output.
constexpr const char* QUIET_MEMBERS = "exec </dev/null 2>/dev/null; ";

// Skipped unless the namespace set-up works. Each test gets a fresh workspace and temporary
// directory through the TempDir members.
class RunMode : public testing::Test {
protected:
    void SetUp() override {
        // The reason is computed once per process and cached, so the namespace probe runs only for
        // the first test.
        if (const std::string& reason = standin_namespace_unavailable_reason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        // Canonical, so it compares equal to what "pwd -P" prints inside the child.
        workspace_ = std::filesystem::canonical(workspace_dir_.path()).string();
    }

    // Every name here is a preserved one, so all of it reaches the child. TMPDIR points at the
    // test's private directory.
    std::vector<std::string> base_env() const {
        return {"PATH=/usr/bin:/bin", "HOME=/root", "LANG=C.UTF-8", "SHELL=/bin/sh",
                "TMPDIR=" + std::filesystem::canonical(tmp_dir_.path()).string()};
    }

    // The launcher with `options`, then "--" and `command`.
    Launch launcher(std::vector<std::string> options, const std::vector<std::string>& command) const {
        // A --workspace-root is prepended unless the options already contain that exact word, so
        // tests can supply their own.
        Launch launch;
        launch.argv = {QV_SANDBOX_EXEC_BINARY};
        if (std::find(options.begin(), options.end(), "--workspace-root") == options.end()) {
            options.insert(options.begin(), {"--workspace-root", workspace_});
        }
        launch.argv.insert(launch.argv.end(), options.begin(), options.end());
        launch.argv.push_back("--");
        launch.argv.insert(launch.argv.end(), command.begin(), command.end());
        // Replaces rather than extends the test process's environment, so the child sees only what
        // the test chose.
        launch.env = base_env();
        return launch;
    }

    TempDir workspace_dir_;
    TempDir tmp_dir_;
    std::string workspace_;
};

struct StatusCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> command;
    int status;
    friend void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }
};

class RunModeStatus : public RunMode, public testing::WithParamInterface<StatusCase> {};

// Every profile the launcher builds passes the stand-in's checks (it refuses
// with 71 otherwise), and the child's end passes through as the status.
TEST_P(RunModeStatus, ChildEndBecomesTheStatus) {
    const StatusCase& c = GetParam();
    // run starts the launcher, waits for it, and collects both output streams.
    Finished done = run(launcher(c.options, c.command));
    // Empty stderr shows that neither the launcher nor the sandbox-exec program at /usr/bin
    // complained.
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.status, c.status);
}

// Signal deaths come back as 128 plus the signal: 137 for SIGKILL (9), 139 for SIGSEGV (11).
// "ulimit -c 0" stops a core dump. The largest unsigned 64-bit limit must not overflow, and a zero
// limit gives the timeout status 124 at once.
const StatusCase STATUS_CASES[] = {
    {"DefaultPolicy", {}, {"/bin/true"}, 0},
    {"DefaultPolicyWithNetwork", {"--network", "enabled"}, {"/bin/true"}, 0},
    {"ReadOnly", {"--sandbox-policy", R"({"type":"read-only"})"}, {"/bin/true"}, 0},
    {"WorkspaceWrite", {"--sandbox-policy", R"({"type":"workspace-write"})"}, {"/bin/true"}, 0},
    {"DangerFullAccess", {"--sandbox-policy", R"({"type":"danger-full-access"})"}, {"/bin/true"}, 0},
    {"ExternalSandbox", {"--sandbox-policy", R"({"type":"external-sandbox"})"}, {"/bin/true"}, 0},
    {"CommandFoundOnTheChildsPath", {}, {"true"}, 0},
    {"ExitThree", {}, {"/bin/sh", "-c", "exit 3"}, 3},
    {"KilledBySigkill", {}, {"/bin/sh", "-c", "kill -KILL $$"}, 137},
    {"KilledBySegv", {}, {"/bin/sh", "-c", "ulimit -c 0; kill -SEGV $$"}, 139},
    {"FinishesWithinItsLimit", {"--timeout-ms", "18446744073709551615"}, {"/bin/sh", "-c", "exit 7"}, 7},
    {"ZeroLimit", {"--timeout-ms", "0"}, {"/bin/sh", "-c", "exec sleep 100"}, 124},
};

// Uses each case's name as the test name, so names must be unique and valid googletest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Statuses, RunModeStatus, testing::ValuesIn(STATUS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunMode, TimeOutLeavesNoProcessOfTheGroup) {
    // The shell ignores SIGTERM and keeps two background members alive with wait. The test takes
    // the shell's pid as the group id, so the shell must lead its own process group.
    const std::string script = std::string(QUIET_MEMBERS) +
                               "trap '' TERM; sleep 100 >/dev/null & sleep 100 >/dev/null & echo $$; wait";
    Running running = start(launcher({"--timeout-ms", "2000"}, {"/bin/sh", "-c", script}));
    // Bounded, so a child that never prints fails the test instead of hanging it.
    const auto line = running.read_line(30s);
    ASSERT_TRUE(line.has_value()) << "the child did not report its group";
    const pid_t pgid = std::stoi(*line);
    // The 2000 ms limit expires and the launcher reports the timeout status 124.
    EXPECT_EQ(running.wait(), 124);
    EXPECT_EQ(running.err(), "");
    // Polls /proc for up to ten seconds. On failure the message counts the survivors; the kill
    // below cleans them up either way.
    EXPECT_TRUE(wait_group_gone(pgid, 10s)) << live_group_members(pgid).size() << " processes left";
    ::kill(-pgid, SIGKILL);
}

struct SignalCase {
    const char* name;
    int signal;
    int status;
    friend void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }
};

class RunModeSignal : public RunMode, public testing::WithParamInterface<SignalCase> {};

TEST_P(RunModeSignal, SignalToTheLauncherKillsTheGroup) {
    // The shell ignores all three signals, so the group ends only if the launcher kills it after
    // receiving the signal itself.
    const std::string script = std::string(QUIET_MEMBERS) +
                               "trap '' TERM INT HUP; sleep 100 >/dev/null & sleep 100 >/dev/null & echo $$; wait";
    Running running = start(launcher({}, {"/bin/sh", "-c", script}));
    const auto line = running.read_line(30s);
    ASSERT_TRUE(line.has_value()) << "the child did not report its group";
    const pid_t pgid = std::stoi(*line);
    // The child runs in a group apart from the launcher, so the signal sent to the launcher alone
    // does not reach it.
    ASSERT_NE(pgid, running.pid());
    ASSERT_EQ(::kill(running.pid(), GetParam().signal), 0);
    // The status is 128 plus the received signal.
    EXPECT_EQ(running.wait(), GetParam().status);
    EXPECT_EQ(running.err(), "");
    EXPECT_TRUE(wait_group_gone(pgid, 10s)) << live_group_members(pgid).size() << " processes left";
    ::kill(-pgid, SIGKILL);
}

// 143, 130 and 129 are 128 plus SIGTERM (15), SIGINT (2) and SIGHUP (1).
const SignalCase SIGNAL_CASES[] = {
    {"Terminate", SIGTERM, 143},
    {"Interrupt", SIGINT, 130},
    {"HangUp", SIGHUP, 129},
};

INSTANTIATE_TEST_SUITE_P(Signals, RunModeSignal, testing::ValuesIn(SIGNAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The parent's environment filtered (first occurrence wins, invalid UTF-8
// dropped, no DYLD_), then --set pairs; the child sees it sorted by name.
TEST_F(RunMode, ChildEnvironmentIsTheFilteredOneSortedByName) {
    // The DYLD_ pair is dropped. The HOME pair replaces the base HOME=/root. "EMPTY=" yields a
    // variable with an empty value.
    Launch launch = launcher({"--set", "FOO2=1", "--set", "DYLD_INSERT_LIBRARIES=/y", "--set", "HOME=/override",
                              "--set", "EMPTY="},
                             {"/usr/bin/env"});
    // Appended after the base environment, so PATH=/second is a later duplicate and loses. LC_BAD
    // has an invalid value and "LC_\xff" an invalid name, so both drop. TMPDIRX, TERM, LANGUAGE,
    // FOO and DYLD_LIBRARY_PATH are not preserved names.
    launch.env.insert(launch.env.end(), {"PATH=/second", "LC_ALL=C", "LC_=x", "TERM=xterm", "DYLD_LIBRARY_PATH=/x",
                                         "LANGUAGE=en", "FOO=bar", "LC_BAD=\xff", "LC_\xff=1", "TMPDIRX=no"});
    Finished done = run(launch);
    EXPECT_EQ(done.err, "");
    ASSERT_EQ(done.status, 0);
    const std::string tmpdir = std::filesystem::canonical(tmp_dir_.path()).string();
    // "LC_" sorts before "LC_ALL" because a prefix sorts first.
    EXPECT_EQ(done.out,
              "EMPTY=\n"
              "FOO2=1\n"
              "HOME=/override\n"
              "LANG=C.UTF-8\n"
              "LC_=x\n"
              "LC_ALL=C\n"
              "PATH=/usr/bin:/bin\n"
              "SHELL=/bin/sh\n"
              "TMPDIR=" + tmpdir + "\n");
}

TEST_F(RunMode, NothingButSetPairsWhenTheParentHasNoPreservedVariable) {
    Launch launch = launcher({"--set", "A=1"}, {"/usr/bin/env"});
    // Replaces the base environment completely, so not even PATH is inherited.
    launch.env = {"TERM=dumb", "DYLD_X=1"};
    Finished done = run(launch);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "A=1\n");
}

// A relative workspace root reached through a symlink: the child starts in
// the resolved directory.
TEST_F(RunMode, ChildStartsInTheCanonicalWorkspaceRoot) {
    TempDir parent;
    const std::string link = parent.path() + "/link";
    std::filesystem::create_directory_symlink(workspace_, link);
    // The relative root "link" resolves against launch.cwd, the parent directory holding the
    // symlink.
    Launch launch = launcher({"--workspace-root", "link"}, {"/bin/pwd", "-P"});
    launch.cwd = parent.path();
    Finished done = run(launch);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.status, 0);
    // pwd -P prints the physical directory, so the child must have started in the resolved path,
    // not the link.
    EXPECT_EQ(done.out, workspace_ + "\n");
}

// Whatever the launcher opened on the way (here the policy file) stays behind.
TEST_F(RunMode, ChildInheritsNoDescriptorBeyondTheStandardStreams) {
    const std::string policy = workspace_ + "/policy.json";
    {
        std::ofstream out(policy);
        out << R"({"type":"read-only"})";
    }
    // ls itself holds 3 while it reads the directory.
    Finished done = run(launcher({"--sandbox-policy-file", policy}, {"/bin/ls", "/proc/self/fd"}));
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.status, 0);
    // Only 0 to 3 are listed, so the policy file's descriptor was not passed on.
    EXPECT_EQ(done.out, "0\n1\n2\n3\n");
}

TEST_F(RunMode, ChildKeepsTheLaunchersStandardStreams) {
    Finished done = run(launcher({}, {"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}));
    EXPECT_EQ(done.status, 4);
    EXPECT_EQ(done.out, "out\n");
    EXPECT_EQ(done.err, "err\n");
}

// ---- a child confined to a real proxy ------------------------------------------

// A loopback origin answering every connection with one fixed response.
class HelloOrigin {
public:
    // Answers one fixed HTTP response per connection on a kernel-chosen loopback port, from a
    // background thread.
    HelloOrigin() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zeroed address has port 0, so the kernel picks one; getsockname reads it back. Any
        // failure aborts, since the test cannot run without the origin.
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        // The 50 ms poll lets the loop see stop_ soon after the destructor sets it.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                // SOCK_CLOEXEC keeps accepted connections out of programs this test later
                // launches.
                const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) continue;
                char request[4096];
                (void)::recv(connection, request, sizeof request, 0);
                // Content-Length 12 is the length of "hello origin". Only one recv is read, and
                // the rest of the request is ignored.
                constexpr std::string_view answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nhello origin";
                (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(connection);
                // Counts only answered connections, so the test can tell whether a request reached
                // the origin.
                ++served_;
            }
        });
    }
    // The thread is joined before the socket closes, so it never polls a closed descriptor.
    ~HelloOrigin() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int served() const { return served_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

// The Seatbelt builder with a real proxy handle confines the child to the
// environment's listener, and the child's curl, pointed at it by the prepared
// environment, reaches an allowed local origin through it and is refused
// elsewhere by the proxy.
TEST_F(RunMode, ChildConfinedToARealProxyReachesAnAllowedOriginThroughIt) {
    namespace np = qv::network_proxy;
    HelloOrigin origin;
    np::NetworkProxyConfig config;
    config.enabled = true;
    config.domains = np::NetworkDomainPermissions{{{"127.0.0.1", np::NetworkDomainPermission::Allow}}};
    np::NetworkProxy proxy(np::NetworkProxyParts{
        .http_addr = {"127.0.0.1", 3128},
        .socks_addr = {"127.0.0.1", 1080},
        .state = np::NetworkProxyState(np::ConfigState::build(config), std::make_shared<np::StaticConfigReloader>()),
        .runtime_settings = {},
        .policy_decider = nullptr,
        .execution_scope = std::nullopt,
        .socks_enabled = false,
        .enable_socks5_udp = false});
    np::ProxyRuntime runtime(2);
    np::ProxyRuntime::Enter entered(runtime.handle());

    // An unrestricted filesystem policy keeps the profile's network rules as the only confinement
    // under test.
    qv::protocol::FileSystemSandboxPolicy policy;
    policy.kind = qv::protocol::FileSystemSandboxKind::Unrestricted;
    // Runs the sandbox-exec program at /usr/bin directly with Seatbelt arguments built around the
    // proxy handle, not through the launcher. The environment starts with NO_PROXY=* and then gets
    // the proxy's variables for this environment id.
    auto run_curl = [&](const std::string& url) {
        qv::sandboxing::CreateSeatbeltCommandArgsParams params;
        params.command = {"/usr/bin/curl", "-sS", "-i", "--max-time", "20", url};
        params.file_system_sandbox_policy = &policy;
        params.cwd = workspace_;
        params.environment_id = "env-run";
        params.network_proxy = &proxy;
        auto args = qv::sandboxing::create_seatbelt_command_args(params);
        EXPECT_TRUE(args) << args.error();
        Launch launch;
        launch.argv = {"/usr/bin/sandbox-exec"};
        launch.argv.insert(launch.argv.end(), args->begin(), args->end());
        qv::sandboxing::EnvMap env{{"PATH", "/usr/bin:/bin"}, {"NO_PROXY", "*"}};
        const auto addrs = proxy.environment_proxy_addrs("env-run");
        EXPECT_TRUE(addrs);
        proxy.apply_to_env_for_addrs(env, *addrs);
        for (const auto& [name, value] : env) launch.env.push_back(name + "=" + value);
        // Returns the arguments as well, so the caller can inspect the generated profile.
        return std::make_pair(*args, run(launch));
    };

    const auto [args, done] = run_curl(fmt::format("http://127.0.0.1:{}/", origin.port()));
    const auto addrs = proxy.environment_proxy_addrs("env-run");
    ASSERT_TRUE(addrs) << addrs.error().full_chain();
    ASSERT_GE(args.size(), 2u);
    const std::string& profile = args[1];
    // Outbound traffic must be allowed only to this environment's HTTP listener port on localhost,
    // not in the open form.
    EXPECT_NE(profile.find(fmt::format("(allow network-outbound (remote ip \"localhost:{}\"))\n", addrs->http.port)),
              std::string::npos)
        << profile;
    EXPECT_EQ(profile.find("(allow network-outbound)\n"), std::string::npos) << "not the open form";
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.status, 0);
    EXPECT_TRUE(done.out.starts_with("HTTP/1.1 200 OK\r\n")) << done.out;
    EXPECT_TRUE(done.out.ends_with("\r\n\r\nhello origin")) << done.out;
    // Exactly one served connection shows the allowed request went through to the origin.
    EXPECT_EQ(origin.served(), 1);

    // Another loopback name is outside the allow list: the proxy answers, so
    // the caller's NO_PROXY did not send the child around it.
    const auto [unused, refused] = run_curl(fmt::format("http://localhost:{}/", origin.port()));
    // curl exits 0 on the proxy's 403 because it was not asked to fail on HTTP errors.
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_TRUE(refused.out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused.out;
    EXPECT_NE(refused.out.find("x-proxy-error: blocked-by-allowlist"), std::string::npos) << refused.out;
    // The count stays 1, so the refused request never reached the origin.
    EXPECT_EQ(origin.served(), 1);
}

}  // namespace
