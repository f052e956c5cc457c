#pragma once
// For end-to-end tests: the proxy harness as a child process, small loopback
// origins, and real clients run as commands.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.hpp"

extern char** environ;

namespace qv::network_proxy::testing {

struct CommandResult {
    int status = -1;  // exit status, or -1 when killed
    std::string out;
};

// Runs `argv` (looked up in PATH) with `input` on its standard input and
// answers its status and standard output. Killed after `limit`.
inline CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {},
                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    CommandResult result;
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ADD_FAILURE() << "cannot run " << argv[0];
        return result;
    }
    std::thread feeder([fd = in[1], input] {
        std::size_t done = 0;
        while (done < input.size()) {
            const auto n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << argv[0] << " did not finish in time";
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const auto n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    feeder.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A command (looked up in PATH) running beside the test, its standard input
// read from `input` and its output dropped, until kill() or the end of the
// object.
class BackgroundCommand {
public:
    explicit BackgroundCommand(const std::vector<std::string>& argv, const std::string& input = "/dev/null") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            ADD_FAILURE() << "cannot run " << argv[0];
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BackgroundCommand() { kill(); }
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;

    // Ends the command at once, as a client does that is killed: its sockets
    // close with whatever they held.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// How a harness is started, beyond its configuration.
struct HarnessOptions {
    std::string log_level = "info";
    // "NAME=value" entries added to the test's own environment.
    std::vector<std::string> extra_env;
    // A command (looked up in PATH) that sets a limit and then runs the rest:
    // prlimit, setpriv.
    std::vector<std::string> prefix;
    // Arguments after the configuration and the log level.
    std::vector<std::string> extra_args;
    // Standard error kept for error_text(), instead of shared with the test's.
    bool capture_stderr = false;
    // False: only the first line is read, and the rest stays in the pipe (a
    // harness whose output nobody reads).
    bool read_output = true;
    // False: a harness that does not start is left for the test to look at
    // (started(), wait(), error_text()) instead of failing it.
    bool must_start = true;
};

// The harness with one configuration: started in the constructor, its first
// line read, its event lines collected; stopped with SIGTERM at the end.
//
// A harness that ends before its first line, or stays silent past
// START_LIMIT, fails the test that started it and nothing else: the
// constructor ends it by its process id, joins its reader and throws (unless
// HarnessOptions::must_start is false). A harness that does not end within
// STOP_LIMIT of its SIGTERM is killed, and the test fails.
class ProxyHarness {
public:
    // Far above any start-up, sanitizers on a busy machine included, and below
    // the test's own time limit, so that the harness never outlives the test.
    static constexpr std::chrono::seconds START_LIMIT{120};
    // The harness bounds its own stopping (--stop-limit, 5 s by default).
    static constexpr std::chrono::seconds STOP_LIMIT{30};

    // `extra_env`: "NAME=value" entries added to the test's own environment.
    explicit ProxyHarness(const nlohmann::json& config, std::string log_level = "info",
                          const std::vector<std::string>& extra_env = {})
        : ProxyHarness(config, options_with(std::move(log_level), extra_env)) {}

    ProxyHarness(const nlohmann::json& config, const HarnessOptions& options)
        : dir_(std::filesystem::temp_directory_path(), "qv-proxy-harness"), read_output_(options.read_output) {
        // Readable by a harness that runs as another user (setpriv).
        ::chmod(dir_.path().c_str(), 0755);
        const auto path = std::filesystem::path(dir_.path()) / "config.json";
        std::ofstream(path) << config.dump();
        ::chmod(path.c_str(), 0644);
        std::vector<std::string> argv = options.prefix;
        for (const auto& arg : {std::string(QV_PROXY_HARNESS), std::string("--config"), path.string(),
                                std::string("--log-level"), options.log_level}) {
            argv.push_back(arg);
        }
        argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<char*> env;
        for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
        for (const auto& entry : options.extra_env) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);

        int out[2], err[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        if (options.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (options.capture_stderr) ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) {
            ::close(out_);
            if (err_ >= 0) ::close(err_);
            throw std::runtime_error("cannot run " + argv.front());
        }
        reader_ = std::thread([this] { read_lines(); });
        if (options.capture_stderr) error_reader_ = std::thread([this] { read_error(); });
        // As long as the harness lives: under load its start can take far
        // longer than any event line does.
        std::string first;
        {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, START_LIMIT, [&] { return !lines_.empty() || output_closed_; });
            if (!lines_.empty()) first = lines_.front();
        }
        const auto parsed = nlohmann::json::parse(first, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("http") || !parsed["http"].is_string()) {
            if (!options.must_start) return;
            const bool ended = !alive();
            finish(SIGKILL);
            throw std::runtime_error(first.empty() ? (ended ? "the harness ended before its first line"
                                                            : "the harness wrote no line in time")
                                                   : "the harness's first line is not its listeners: " + first);
        }
        const std::string http = parsed["http"];
        port_ = static_cast<std::uint16_t>(std::stoi(http.substr(http.rfind(':') + 1)));
        first_line_ = first;
    }
    ~ProxyHarness() { finish(SIGTERM); }
    ProxyHarness(const ProxyHarness&) = delete;
    ProxyHarness& operator=(const ProxyHarness&) = delete;

    // Whether the first line named the listeners; always true unless
    // HarnessOptions::must_start was false.
    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    // The harness has not ended (nor died).
    bool alive() const {
        if (status_) return false;
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == 0) return true;
        status_ = reaped == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }
    const std::string& first_line() const { return first_line_; }

    // Waits up to `limit` for the harness to end on its own: its exit status
    // (-1 for a signal), or nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (alive()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    // Sends `signal` and waits as wait() does. A harness that has not ended by
    // then is left to the destructor, which signals it again and then kills it.
    std::optional<int> stop(int signal, std::chrono::milliseconds limit = STOP_LIMIT) {
        if (alive()) ::kill(pid_, signal);
        return wait(limit);
    }

    // The first line at or after `from` that `match` accepts; fails the test
    // after 10 seconds, or as soon as the harness has ended without it.
    std::string wait_for(const std::function<bool(const std::string&)>& match, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::string found;
        cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (match(lines_[i])) {
                    found = lines_[i];
                    return true;
                }
            }
            return output_closed_;
        });
        if (found.empty()) ADD_FAILURE() << "no matching harness line";
        return found;
    }
    // Waits for a line containing `text`.
    std::string wait_for_text(const std::string& text, std::size_t from = 0) {
        return wait_for([&](const std::string& line) { return line.find(text) != std::string::npos; }, from);
    }
    // Waits up to 10 seconds, or until the harness has ended, for `count`
    // lines containing `text`; answers how many there are.
    std::size_t wait_for_lines(const std::string& text, std::size_t count) {
        std::unique_lock lock(mutex_);
        std::size_t found = 0;
        cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            found = static_cast<std::size_t>(std::count_if(
                lines_.begin(), lines_.end(), [&](const auto& line) { return line.find(text) != std::string::npos; }));
            return found >= count || output_closed_;
        });
        return found;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Standard error so far (with HarnessOptions::capture_stderr).
    std::string error_text() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // All of standard error, once the harness has ended: waits up to 10
    // seconds for its end to reach the reader.
    std::string error_text_at_end() const {
        if (err_ < 0) return {};
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return error_closed_; });
        return error_;
    }

    // Peak resident memory of the harness, in KiB.
    long peak_rss_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

private:
    static HarnessOptions options_with(std::string log_level, const std::vector<std::string>& extra_env) {
        HarnessOptions options;
        options.log_level = std::move(log_level);
        options.extra_env = extra_env;
        return options;
    }

    // Sends `signal`, then waits STOP_LIMIT for the harness to end before
    // killing it; joins the readers either way.
    void finish(int signal) {
        if (!stop(signal)) {
            ADD_FAILURE() << "the harness did not end within " << STOP_LIMIT.count() << " s of signal " << signal;
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (error_reader_.joinable()) error_reader_.join();
        ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    void read_lines() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            // Byte by byte while only the first line is to be taken out of
            // the pipe.
            const auto n = ::read(out_, buffer, read_output_ ? sizeof buffer : 1);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, newline));
                }
                cv_.notify_all();
                pending.erase(0, newline + 1);
                if (!read_output_) return;
            }
        }
        {
            std::lock_guard lock(mutex_);
            output_closed_ = true;
        }
        cv_.notify_all();
    }

    void read_error() {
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
    }

    test_support::ScratchDir dir_;
    const bool read_output_;
    pid_t pid_ = -1;
    mutable std::optional<int> status_;  // once reaped: the exit status, -1 for a signal
    int out_ = -1;
    int err_ = -1;  // with HarnessOptions::capture_stderr
    std::uint16_t port_ = 0;
    std::string first_line_;
    std::thread reader_;
    std::thread error_reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool output_closed_ = false;  // the harness's standard output has ended
    std::string error_;
    bool error_closed_ = false;  // its standard error has ended
};

}  // namespace qv::network_proxy::testing
