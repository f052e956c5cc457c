#include "qv_sandbox_exec/supervisor.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "qv_sandbox_exec/failure.hpp"

namespace qv::launcher {

static_assert(std::atomic<pid_t>::is_always_lock_free, "the termination handler reads the group id");

std::atomic<pid_t> SANDBOXED_CHILD_PGID{0};

namespace {

constexpr int TIMEOUT_STATUS = 124;
constexpr long POLL_INTERVAL_NS = 5'000'000;
constexpr int TERMINATION_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Owns what posix_spawn needs and releases it on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

bool contains_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// "NAME=VALUE" entries in ascending byte order of their names; a later pair
// of the same name replaces an earlier one.
std::vector<std::string> environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
    std::map<std::string, std::string> sorted;
    for (const auto& [name, value] : env) sorted.insert_or_assign(name, value);
    std::vector<std::string> block;
    block.reserve(sorted.size());
    for (const auto& [name, value] : sorted) block.push_back(name + "=" + value);
    return block;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (std::string& word : words) out.push_back(word.data());
    out.push_back(nullptr);
    return out;
}

// A text that reaches the child's exec cannot hold a NUL: the C strings would
// silently end early and the child would run a different command. Refuse instead.
bool plan_holds_nul(const SandboxExecPlan& plan) {
    if (contains_nul(plan.program) || contains_nul(plan.cwd)) return true;
    if (std::any_of(plan.args.begin(), plan.args.end(), contains_nul)) return true;
    return std::any_of(plan.env.begin(), plan.env.end(), [](const auto& pair) {
        return contains_nul(pair.first) || contains_nul(pair.second);
    });
}

// Starts the child; answers its pid or the errno of the failure.
std::expected<pid_t, int> spawn_child(const SandboxExecPlan& plan, const sigset_t& child_mask) {
    SpawnSetup setup;
    if (int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), plan.cwd.c_str()); rc != 0) {
        return std::unexpected(rc);
    }

    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
    ::posix_spawnattr_setsigmask(setup.attr(), &child_mask);
    ::posix_spawnattr_setpgroup(setup.attr(), 0);
    ::posix_spawnattr_setflags(setup.attr(),
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_words;
    argv_words.reserve(plan.args.size() + 1);
    argv_words.push_back(plan.program);
    argv_words.insert(argv_words.end(), plan.args.begin(), plan.args.end());
    std::vector<std::string> env_words = environment_block(plan.env);
    std::vector<char*> argv = pointers(argv_words);
    std::vector<char*> envp = pointers(env_words);

    pid_t pid = 0;
    // posix_spawn reports failures of the child's set-up (chdir, exec) as its
    // own result, and returns only after the child has its process group.
    if (int rc = ::posix_spawn(&pid, plan.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
        rc != 0) {
        return std::unexpected(rc);
    }
    return pid;
}

std::uint64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Whole milliseconds since `start`; never negative. floor(elapsed) >= limit
// exactly when elapsed >= limit, so no multiplication of the limit is needed
// and the largest limit cannot overflow into an early time-out.
std::uint64_t elapsed_ms_since(std::uint64_t start_ns) {
    const std::uint64_t now = monotonic_ns();
    return now > start_ns ? (now - start_ns) / 1'000'000u : 0;
}

void sleep_poll_interval() {
    timespec remaining{0, POLL_INTERVAL_NS};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int map_wait_status(int status) {
    const unsigned w = static_cast<unsigned>(status);
    const unsigned low = w & 0x7fu;
    if (low == 0) return static_cast<int>((w >> 8) & 0xffu);
    if (low == 0x7fu) return 255;
    return 128 + static_cast<int>(low);
}

}  // namespace

extern "C" void kill_child_group_and_exit(int signal) {
    const pid_t pgid = SANDBOXED_CHILD_PGID.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
    ::_exit(128 + signal);
}

void install_termination_handlers() {
    // With SIGCHLD ignored the kernel reaps the child itself and waitpid can
    // no longer report its status; an ignored disposition survives exec, so
    // a parent could hand it to us.
    struct sigaction child{};
    child.sa_handler = SIG_DFL;
    sigemptyset(&child.sa_mask);
    ::sigaction(SIGCHLD, &child, nullptr);

    struct sigaction action{};
    action.sa_handler = kill_child_group_and_exit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : TERMINATION_SIGNALS) ::sigaction(sig, &action, nullptr);
}

int run_plan(const SandboxExecPlan& plan, std::optional<std::uint64_t> timeout_ms) {
    if (plan_holds_nul(plan)) fail_unavailable("spawn-failed: nul byte found in provided data");

    // Hold the termination signals from just before the spawn until the group
    // is recorded: one arriving in between would otherwise end the launcher
    // with the child still running and nobody to kill it. The child gets the
    // mask we had before; unblocking delivers a pending signal, whose handler
    // now sees the group.
    sigset_t held;
    sigemptyset(&held);
    for (int sig : TERMINATION_SIGNALS) sigaddset(&held, sig);
    sigset_t original;
    ::pthread_sigmask(SIG_BLOCK, &held, &original);

    auto spawned = spawn_child(plan, original);
    if (!spawned) {
        ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
        fail_unavailable("spawn-failed: " + qv::os_error_text(spawned.error()));
    }
    const pid_t pid = *spawned;
    SANDBOXED_CHILD_PGID.exchange(pid);
    ::pthread_sigmask(SIG_SETMASK, &original, nullptr);

    const std::uint64_t start_ns = monotonic_ns();
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done < 0) fail_unavailable("wait-failed: " + qv::os_error_text(errno));
        if (done == pid) {
            SANDBOXED_CHILD_PGID.exchange(0);
            return map_wait_status(status);
        }
        if (timeout_ms && elapsed_ms_since(start_ns) >= *timeout_ms) break;
        sleep_poll_interval();
    }

    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    SANDBOXED_CHILD_PGID.exchange(0);
    return TIMEOUT_STATUS;
}

}  // namespace qv::launcher
