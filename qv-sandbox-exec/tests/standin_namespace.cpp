/*
 * Runs programs in a forked child that can first enter a private mount namespace, where
 * /usr/bin/sandbox-exec is the program at standin_program_path. It does this by overlaying a
 * one-link layer on /usr/bin, or by bind-mounting a farm of links over it. probe tries the
 * overlay, then the farm, and stores the first mode whose trial run exits 0 in g_mode, which start
 * then uses. standin_namespace_unavailable_reason must therefore be called before start. Running
 * owns the child's pid and pipe read ends; read_line and wait drain them, and wait reaps the
 * child.
 */
#include "standin_namespace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::launcher::testing {

namespace fs = std::filesystem;

namespace {

// Overlay mounts an overlayfs over /usr/bin. BindFarm binds a directory of links over it, for
// hosts where the overlay mount fails.
enum class MountMode { Overlay, BindFarm };

// The directories the namespace set-up mounts from; made once per process
// and removed when it ends.
struct NamespaceFiles {
    std::string root;     // holds everything below
    std::string overlay;  // lower layer: only sandbox-exec, a link to the stand-in
    std::string farm;     // a link for every entry of /usr/bin, plus sandbox-exec
    std::string orig;     // where the namespace keeps the real /usr/bin visible for the farm's links

    // If mkdtemp fails, root stays empty and every later step is skipped; start_with_mode then
    // fails launches that need the namespace. Errors from the other steps are ignored.
    NamespaceFiles() {
        std::string templ = (fs::temp_directory_path() / "qv-standin-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) return;
        root = templ;
        overlay = root + "/overlay";
        farm = root + "/farm";
        orig = root + "/orig";
        std::error_code ec;
        fs::create_directory(overlay, ec);
        fs::create_directory(farm, ec);
        fs::create_directory(orig, ec);
        const std::string standin = standin_program_path();
        // Listed first in lowerdir, so this link shadows any sandbox-exec in the real /usr/bin.
        fs::create_symlink(standin, overlay + "/sandbox-exec", ec);
        // The links point into orig, where the namespace binds the real /usr/bin, so they reach
        // the real programs even after the farm covers /usr/bin.
        for (const auto& entry : fs::directory_iterator("/usr/bin", ec)) {
            const std::string name = entry.path().filename().string();
            fs::create_symlink(orig + "/" + name, farm + "/" + name, ec);
        }
        // Drops the link made for any real sandbox-exec before adding the link to the program at
        // standin_program_path.
        fs::remove(farm + "/sandbox-exec", ec);
        fs::create_symlink(standin, farm + "/sandbox-exec", ec);
    }
    // Runs at process exit for the function-local static, removing the links and mount points.
    ~NamespaceFiles() {
        if (root.empty()) return;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on first use, with thread-safe static initialisation, and shared by every launch.
NamespaceFiles& namespace_files() {
    static NamespaceFiles files;
    return files;
}

// Overlay until probe picks the mode that worked.
MountMode g_mode = MountMode::Overlay;

// Retries on EINTR and gives up silently on an error or a zero-length write.
void write_all(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// After fork only async-signal-safe calls: the step's name and errno in digits.
[[noreturn]] void child_fail(const char* step) {
    // errno is saved first, before later calls can change it. The digits are stored least
    // significant first and printed in reverse: errno 13 stores '3','1' and prints "13".
    const int error = errno;
    char digits[16];
    int n = 0;
    int value = error;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 15);
    // 25 and 7 are the lengths of the two literals, given directly so the child computes nothing.
    write_all(STDERR_FILENO, "namespace set-up failed: ", 25);
    write_all(STDERR_FILENO, step, std::strlen(step));
    write_all(STDERR_FILENO, " errno ", 7);
    while (n > 0) write_all(STDERR_FILENO, &digits[--n], 1);
    write_all(STDERR_FILENO, "\n", 1);
    ::_exit(126);
}

void enter_standin_namespace(MountMode mode, const char* overlay_options, const NamespaceFiles& files) {
    if (::unshare(CLONE_NEWNS) != 0) child_fail("unshare(CLONE_NEWNS)");
    // A recursive private / keeps the mounts below inside this namespace instead of propagating to
    // the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail("make / private");
    if (mode == MountMode::Overlay) {
        // Read-only, with two lower layers and no upper layer, so nothing can be written through
        // the overlay.
        if (::mount("overlay", "/usr/bin", "overlay", MS_RDONLY, overlay_options) != 0) {
            child_fail("overlay on /usr/bin");
        }
    } else {
        // The real /usr/bin must be bound to orig before the farm covers it; afterwards /usr/bin
        // no longer shows the real programs.
        if (::mount("/usr/bin", files.orig.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            child_fail("bind /usr/bin");
        }
        if (::mount(files.farm.c_str(), "/usr/bin", nullptr, MS_BIND, nullptr) != 0) child_fail("bind farm");
    }
}

Running start_with_mode(const Launch& launch, MountMode mode) {
    const NamespaceFiles& files = namespace_files();
    // Built before fork, like the argv and envp arrays, so the child needs no allocation before
    // execve.
    const std::string overlay_options = "lowerdir=" + files.overlay + ":/usr/bin";

    // Copies, because execve needs mutable char pointers into the words.
    std::vector<std::string> argv_words = launch.argv;
    std::vector<std::string> env_words = launch.env;
    std::vector<char*> argv;
    for (std::string& w : argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    // Close-on-exec, so after the dup2 calls no pipe end survives execve besides the three
    // standard streams.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) std::abort();

    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Only the three standard streams reach the launched program, whatever
        // the test binary itself inherited.
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        // Without with_standin the program runs in the test's own mount namespace.
        if (launch.with_standin) {
            if (files.root.empty()) {
                errno = ENOENT;
                child_fail("temporary directory");
            }
            enter_standin_namespace(mode, overlay_options.c_str(), files);
        }
        if (::chdir(launch.cwd.c_str()) != 0) child_fail("chdir");
        ::execve(argv[0], argv.data(), envp.data());
        // execve returns only on failure.
        child_fail("execve");
    }
    ::close(null_fd);
    ::close(out[1]);
    ::close(err[1]);
    // The parent closes the write ends, so end-of-file arrives once the child and every descendant
    // have closed theirs.
    return Running(pid, out[0], err[0]);
}

// Returns an empty string when a mode works, otherwise a reason to skip. The trial runs a
// deny-default profile with /bin/true and must exit 0.
std::string probe() {
    if (::geteuid() != 0) return "mount namespaces need root here";
    if (::access(standin_program_path().c_str(), X_OK) != 0) {
        return "the stand-in is not built at " + standin_program_path();
    }
    std::string reasons;
    for (MountMode mode : {MountMode::Overlay, MountMode::BindFarm}) {
        Launch launch;
        launch.argv = {"/usr/bin/sandbox-exec", "-p", "(version 1)\n(deny default)\n", "--", "/bin/true"};
        Running running = start_with_mode(launch, mode);
        const int status = running.wait();
        if (status == 0) {
            g_mode = mode;
            return "";
        }
        // Collects each mode's stderr, or its status when stderr is empty, for the final message.
        reasons += running.err().empty() ? "status " + std::to_string(status) + "; " : running.err();
    }
    return "cannot put the stand-in at /usr/bin/sandbox-exec in a private mount namespace: " + reasons;
}

}  // namespace

// Two directories above the launcher binary, then platform/sandbox-exec/sandbox-exec.
std::string standin_program_path() {
    return (fs::path(QV_SANDBOX_EXEC_BINARY).parent_path().parent_path() / "platform" / "sandbox-exec" /
            "sandbox-exec")
        .string();
}

const std::string& standin_namespace_unavailable_reason() {
    // Computed once; the probe also sets g_mode, which every later start relies on.
    static const std::string reason = probe();
    return reason;
}

Running start(const Launch& launch) {
    return start_with_mode(launch, g_mode);
}

Finished run(const Launch& launch) {
    Running running = start(launch);
    const int status = running.wait();
    return {status, running.out(), running.err()};
}

// Leaves the source with no pid or descriptors and marked reaped, so its destructor does nothing.
Running::Running(Running&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pending_(std::move(other.pending_)),
      reaped_(other.reaped_) {
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.err_fd_ = -1;
    other.reaped_ = true;
}

// An unreaped child is killed and reaped so no zombie remains. The SIGKILL reaches only that pid,
// not its group.
Running::~Running() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// Returns a line already buffered before reading more. A trailing partial line stays in pending_
// for the next call or for wait. Timeout, end-of-file and read errors all give nullopt.
std::optional<std::string> Running::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Buffered bytes move to out_ first, so output read by read_line but not returned as a line is
// kept. Lines already returned are not part of out().
int Running::wait() {
    out_ = std::move(pending_);
    pending_.clear();
    int status = 0;
    // Read both pipes until they close or, once the process has ended, until
    // nothing more is waiting: a leftover grandchild may hold them open.
    const auto hard_limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        if (!reaped_) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) reaped_ = true;
        }
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (out_fd_ < 0 && err_fd_ < 0) {
            if (reaped_) break;
            ::usleep(1000);
            continue;
        }
        // Once reaped, a zero timeout ends the loop as soon as the pipes are idle. Before that,
        // the 20 ms timeout also paces the reap checks.
        const int rc = ::poll(fds, 2, reaped_ ? 0 : 20);
        if (rc < 0 && errno == EINTR) continue;
        // Stops even with pipes still open, since a grandchild may hold them indefinitely.
        if (rc == 0 && reaped_) break;
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_fd_ : err_fd_;
            if (fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        }
        // Past the limit the child is killed, and the result is -1 with whatever output was read
        // so far.
        if (!reaped_ && std::chrono::steady_clock::now() > hard_limit) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            return -1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // 128 plus the signal number, the same encoding the tests expect, such as 137 for SIGKILL.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Lists every process in group pgid that has not ended, by scanning the numeric entries of /proc.
std::vector<pid_t> live_group_members(pid_t pgid) {
    std::vector<pid_t> members;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return members;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        // A process may end between the listing and the read, which then
        // fails with ESRCH: it is no member any more.
        const int fd = ::open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got <= 0) continue;
        const std::string text(buffer, static_cast<std::size_t>(got));
        // Parses after the last ')' because the command name in parentheses may itself contain
        // spaces or parentheses. The fields after it are state, parent pid and group.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (!(fields >> state >> ppid >> pgrp)) continue;
        // Zombie ('Z') and dead ('X') processes have already ended, so they do not count as
        // members even if unreaped.
        if (pgrp == pgid && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return members;
}

bool wait_group_gone(pid_t pgid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Checks before the deadline test, so a group already gone returns true at once, even with
        // a zero limit.
        if (live_group_members(pgid).empty()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(2000);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Returns an empty string when the file cannot be opened.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace qv::launcher::testing
