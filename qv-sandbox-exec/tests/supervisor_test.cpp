#include "qv_sandbox_exec/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standin_namespace.hpp"

namespace {

using qv::launcher::run_plan;
using qv::launcher::SandboxExecPlan;
using qv::launcher::SANDBOXED_CHILD_PGID;
using namespace qv::launcher::testing;
using namespace std::chrono_literals;

// Test names and failure messages show a case by its name.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();
// Scripts whose processes may outlive a failing test let go of the test's
// pipes first, or the test would wait for them.
constexpr const char* DETACH = "exec </dev/null >/dev/null 2>&1; ";
const std::string MINIMAL_PROFILE = "(version 1)\n(deny default)\n";

SandboxExecPlan shell_plan(const std::string& script, const std::string& cwd = "/") {
    return {"/bin/sh", {"-c", script}, cwd, {{"PATH", "/usr/bin:/bin"}}};
}

// Sends the launcher's own standard output to a file while it runs a plan;
// the child inherits it.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutToFile() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// The hexadecimal signal set of a /proc/<pid>/status line such as "SigIgn:".
std::uint64_t signal_set(const std::string& status, const std::string& field) {
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
    }
    ADD_FAILURE() << "no " << field << " line in:\n" << status;
    return 0;
}

// A death test's child holds the framework's result pipe, inheritable. A
// launcher opens nothing that its child inherits; make the test's child the same,
// or a surviving group member would keep the pipe, and the test, waiting.
void mark_inherited_fds_cloexec() {
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
}

constexpr std::uint64_t bit(int sig) {
    return std::uint64_t{1} << (sig - 1);
}

struct StatusCase {
    const char* name;
    std::string script;
    int status;
    friend void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }
};

class RunPlanStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(RunPlanStatus, MapsHowTheChildEnded) {
    TempDir dir;  // a core dump, if any, lands here
    EXPECT_EQ(run_plan(shell_plan(GetParam().script, dir.path()), std::nullopt), GetParam().status);
    EXPECT_EQ(SANDBOXED_CHILD_PGID.load(), 0);
}

const StatusCase STATUS_CASES[] = {
    {"ExitZero", "exit 0", 0},
    {"ExitThree", "exit 3", 3},
    {"ExitLikeTimeOut", "exit 124", 124},
    {"ExitLikeLauncherFailure", "exit 250", 250},
    {"ExitMax", "exit 255", 255},
    {"KilledByTerm", "kill -TERM $$", 143},
    {"KilledByKill", "kill -KILL $$", 137},
    // Whether or not a core is written, the core-dump bit does not count.
    {"SegvWithCore", "ulimit -c unlimited 2>/dev/null; kill -SEGV $$", 139},
    {"SegvWithoutCore", "ulimit -c 0; kill -SEGV $$", 139},
};

INSTANTIATE_TEST_SUITE_P(Statuses, RunPlanStatus, testing::ValuesIn(STATUS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunPlan, ThroughTheStandinTheCommandsStatusPassesThrough) {
    SandboxExecPlan plan{standin_program_path(),
                         {"-p", MINIMAL_PROFILE, "--", "/bin/sh", "-c", "exit 3"},
                         "/",
                         {}};
    EXPECT_EQ(run_plan(plan, std::nullopt), 3);
}

TEST(RunPlan, ChildGetsExactlyThePlansEnvironmentSortedByName) {
    TempDir dir;
    const std::string out = dir.path() + "/env";
    SandboxExecPlan plan{"/usr/bin/env", {}, "/", {{"ZED", "1"}, {"ALPHA", "2"}, {"LC_", "x=y"}, {"EMPTY", ""}}};
    {
        StdoutToFile redirect(out);
        EXPECT_EQ(run_plan(plan, std::nullopt), 0);
    }
    EXPECT_EQ(read_file(out), "ALPHA=2\nEMPTY=\nLC_=x=y\nZED=1\n");
}

TEST(RunPlan, ChildRunsInThePlansWorkingDirectory) {
    TempDir dir;
    const std::string out = dir.path() + "/cwd";
    SandboxExecPlan plan{"/bin/pwd", {"-P"}, dir.path(), {}};
    {
        StdoutToFile redirect(out);
        EXPECT_EQ(run_plan(plan, std::nullopt), 0);
    }
    EXPECT_EQ(read_file(out), std::filesystem::canonical(dir.path()).string() + "\n");
}

// The child leads a process group of its own, gets the default action for the
// signals the launcher may ignore or catch, and the launcher's original mask:
// never the termination signals held during the spawn.
TEST(RunPlan, ChildHasOwnGroupDefaultDispositionsAndOriginalMask) {
    TempDir dir;
    const std::string out = dir.path() + "/status";
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved[4];
    const int ignored[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 4; ++i) ::sigaction(ignored[i], &ignore, &saved[i]);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &usr1, &before);

    // cat inherits what the shell was given; the shell changes none of these.
    SandboxExecPlan plan{"/bin/sh", {"-c", "exec cat /proc/self/status /proc/self/stat"}, "/", {}};
    {
        StdoutToFile redirect(out);
        EXPECT_EQ(run_plan(plan, std::nullopt), 0);
    }

    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, &before, &after);
    for (int i = 0; i < 4; ++i) ::sigaction(ignored[i], &saved[i], nullptr);
    EXPECT_TRUE(sigismember(&after, SIGUSR1));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_FALSE(sigismember(&after, sig)) << "launcher mask " << sig;

    const std::string text = read_file(out);
    const std::uint64_t ign = signal_set(text, "SigIgn:");
    for (int sig : ignored) EXPECT_EQ(ign & bit(sig), 0u) << "child ignores signal " << sig;
    const std::uint64_t blk = signal_set(text, "SigBlk:");
    EXPECT_EQ(blk & bit(SIGUSR1), bit(SIGUSR1));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_EQ(blk & bit(sig), 0u) << "child blocks signal " << sig;

    // The stat line: pid (comm) state ppid pgrp ...
    const auto stat_at = text.rfind('\n', text.size() - 2);
    std::istringstream stat(text.substr(stat_at + 1));
    long pid = 0;
    std::string comm;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    ASSERT_TRUE(stat >> pid >> comm >> state >> ppid >> pgrp);
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(ppid, ::getpid());
    EXPECT_NE(pgrp, ::getpgrp());
}

struct LimitCase {
    const char* name;
    std::uint64_t limit_ms;
    friend void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }
};

class RunPlanLargeLimit : public testing::TestWithParam<LimitCase> {};

// Limits whose conversion to finer units would overflow must still mean "later".
TEST_P(RunPlanLargeLimit, NeverTimesOutEarly) {
    EXPECT_EQ(run_plan(shell_plan("sleep 0.05; exit 5"), GetParam().limit_ms), 5);
}

const LimitCase LIMIT_CASES[] = {
    {"Largest", NO_LIMIT},
    {"NanosecondsOverflowSigned", std::numeric_limits<std::int64_t>::max() / 1'000'000 + 1},
    {"NanosecondsOverflowUnsigned", NO_LIMIT / 1'000'000 + 1},
    {"MicrosecondsOverflowSigned", std::numeric_limits<std::int64_t>::max() / 1'000 + 1},
    {"Half", NO_LIMIT / 2 + 1},
};

INSTANTIATE_TEST_SUITE_P(Limits, RunPlanLargeLimit, testing::ValuesIn(LIMIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunPlan, ZeroLimitKillsARunningChild) {
    EXPECT_EQ(run_plan(shell_plan("sleep 100"), 0), 124);
    EXPECT_EQ(SANDBOXED_CHILD_PGID.load(), 0);
}

// The whole group goes, also members that ignore SIGTERM; the shell writes its
// pid (the group id) and starts its members well before the limit.
TEST(RunPlan, TimeOutKillsTheWholeGroup) {
    TempDir dir;
    const std::string pidfile = dir.path() + "/pgid";
    const std::string script = std::string(DETACH) + "trap '' TERM; sleep 100 & sleep 100 & echo $$ > " + pidfile + "; wait";
    EXPECT_EQ(run_plan(shell_plan(script), 2000), 124);
    EXPECT_EQ(SANDBOXED_CHILD_PGID.load(), 0);
    const std::string text = read_file(pidfile);
    ASSERT_FALSE(text.empty()) << "the child did not start within its limit";
    const pid_t pgid = std::stoi(text);
    EXPECT_TRUE(wait_group_gone(pgid, 10s)) << live_group_members(pgid).size() << " processes left";
    ::kill(-pgid, SIGKILL);
}

struct SpawnFailureCase {
    const char* name;
    SandboxExecPlan plan;
    std::string stderr_pattern;
    friend void PrintTo(const SpawnFailureCase& c, std::ostream* out) { *out << c.name; }
};

class RunPlanSpawnFailure : public testing::TestWithParam<SpawnFailureCase> {};

TEST_P(RunPlanSpawnFailure, EndsWithTheFailureLine) {
    EXPECT_EXIT(run_plan(GetParam().plan, std::nullopt), testing::ExitedWithCode(250),
                GetParam().stderr_pattern);
}

const SpawnFailureCase SPAWN_FAILURE_CASES[] = {
    {"MissingWorkingDirectory",
     {"/bin/sh", {"-c", "exit 0"}, "/nonexistent/workspace", {}},
     "^QV_SANDBOX_UNAVAILABLE:spawn-failed: No such file or directory \\(os error 2\\)\n$"},
    {"WorkingDirectoryIsAFile",
     {"/bin/sh", {"-c", "exit 0"}, "/etc/passwd", {}},
     "^QV_SANDBOX_UNAVAILABLE:spawn-failed: Not a directory \\(os error 20\\)\n$"},
    {"MissingProgram",
     {"/nonexistent/sandbox-exec", {}, "/", {}},
     "^QV_SANDBOX_UNAVAILABLE:spawn-failed: No such file or directory \\(os error 2\\)\n$"},
    {"ProgramNotExecutable",
     {"/etc/passwd", {}, "/", {}},
     "^QV_SANDBOX_UNAVAILABLE:spawn-failed: Permission denied \\(os error 13\\)\n$"},
    // A NUL would cut the C string short and run a different command.
    {"NulInArgument",
     {"/bin/sh", {"-c", std::string("exit 0\0; rm -rf /x", 17)}, "/", {}},
     "^QV_SANDBOX_UNAVAILABLE:spawn-failed: nul byte found in provided data\n$"},
    {"NulInEnvironmentValue",
     {"/bin/sh", {"-c", "exit 0"}, "/", {{"A", std::string("b\0c", 3)}}},
     "^QV_SANDBOX_UNAVAILABLE:spawn-failed: nul byte found in provided data\n$"},
};

INSTANTIATE_TEST_SUITE_P(Failures, RunPlanSpawnFailure, testing::ValuesIn(SPAWN_FAILURE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// An inherited ignored SIGCHLD makes the kernel reap the child, so its status
// is lost; start-up puts the default back.
TEST(RunPlan, IgnoredSigchldLosesTheStatusUnlessHandlersAreInstalled) {
    EXPECT_EXIT(
        {
            ::signal(SIGCHLD, SIG_IGN);
            std::_Exit(run_plan(shell_plan("exit 3"), std::nullopt));
        },
        testing::ExitedWithCode(250), "^QV_SANDBOX_UNAVAILABLE:wait-failed: No child processes \\(os error 10\\)\n$");
    EXPECT_EXIT(
        {
            ::signal(SIGCHLD, SIG_IGN);
            qv::launcher::install_termination_handlers();
            std::_Exit(run_plan(shell_plan("exit 3"), std::nullopt));
        },
        testing::ExitedWithCode(3), "^$");
}

struct SignalCase {
    const char* name;
    int signal;
    const char* kill_name;
    int status;
    friend void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }
};

const SignalCase SIGNAL_CASES[] = {
    {"Interrupt", SIGINT, "INT", 130},
    {"Terminate", SIGTERM, "TERM", 143},
    {"HangUp", SIGHUP, "HUP", 129},
};

class TerminationHandler : public testing::TestWithParam<SignalCase> {};

TEST_P(TerminationHandler, WithoutAChildEndsWithSignalStatus) {
    EXPECT_EXIT(
        {
            qv::launcher::install_termination_handlers();
            ::raise(GetParam().signal);
            std::_Exit(0);
        },
        testing::ExitedWithCode(GetParam().status), "^$");
}

// The child signals the launcher after starting members of its group; the
// handler kills the group and ends with 128 + signal.
// Runs `script` under the installed termination handler in a child launcher,
// expects the launcher to end with `status`, and the group whose id the script
// wrote to `pidfile` to be gone.
void expect_handler_kills_group(const std::string& script, const std::string& pidfile, int status) {
    EXPECT_EXIT(
        {
            mark_inherited_fds_cloexec();
            qv::launcher::install_termination_handlers();
            std::_Exit(run_plan(shell_plan(script), std::nullopt));
        },
        testing::ExitedWithCode(status), "^$");
    const std::string text = read_file(pidfile);
    ASSERT_FALSE(text.empty());
    const pid_t pgid = std::stoi(text);
    EXPECT_TRUE(wait_group_gone(pgid, 10s)) << live_group_members(pgid).size() << " processes left";
    ::kill(-pgid, SIGKILL);
}

TEST_P(TerminationHandler, KillsTheChildGroup) {
    TempDir dir;
    const std::string pidfile = dir.path() + "/pgid";
    const std::string script = std::string(DETACH) + "trap '' TERM INT HUP; sleep 100 & sleep 100 & echo $$ > " + pidfile +
                               "; kill -" + GetParam().kill_name + " $PPID; wait";
    expect_handler_kills_group(script, pidfile, GetParam().status);
}

// A signal that reaches the launcher as soon as the child runs, possibly before
// run_plan has recorded the group, must still take the child with it.
TEST_P(TerminationHandler, SignalRightAfterStartStillKillsTheChild) {
    TempDir dir;
    const std::string pidfile = dir.path() + "/pgid";
    const std::string script = std::string(DETACH) + "echo $$ > " + pidfile + "; kill -" + GetParam().kill_name +
                               " $PPID; trap '' TERM INT HUP; exec sleep 100";
    expect_handler_kills_group(script, pidfile, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationHandler, testing::ValuesIn(SIGNAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
