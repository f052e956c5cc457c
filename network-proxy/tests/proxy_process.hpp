#pragma once
// For end-to-end tests: the proxy harness as a child process, small loopback
// origins, and real clients run as commands.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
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

// The harness with one configuration: started in the constructor, its first
// line read, its event lines collected; stopped with SIGTERM at the end.
//
// A harness that ends before its first line, or stays silent past
// START_LIMIT, fails the test that started it and nothing else: the
// constructor ends it by its process id, joins its reader and throws. A
// harness that does not end within STOP_LIMIT of its SIGTERM is killed, and
// the test fails.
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
        : dir_(std::filesystem::temp_directory_path(), "qv-proxy-harness") {
        const auto path = std::filesystem::path(dir_.path()) / "config.json";
        std::ofstream(path) << config.dump();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string binary = QV_PROXY_HARNESS;
        const std::string config_arg = path.string();
        std::vector<char*> args{const_cast<char*>(binary.c_str()), const_cast<char*>("--config"),
                                const_cast<char*>(config_arg.c_str()), const_cast<char*>("--log-level"),
                                log_level.data(), nullptr};
        std::vector<char*> env;
        for (char** entry = environ; *entry; ++entry) env.push_back(*entry);
        for (const auto& entry : extra_env) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, args.data(), env.data()) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        reader_ = std::thread([this] { read_lines(); });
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
            const bool ended = !alive();
            stop(SIGKILL);
            throw std::runtime_error(first.empty() ? (ended ? "the harness ended before its first line"
                                                            : "the harness wrote no line in time")
                                                   : "the harness's first line is not its listeners: " + first);
        }
        const std::string http = parsed["http"];
        port_ = static_cast<std::uint16_t>(std::stoi(http.substr(http.rfind(':') + 1)));
        first_line_ = first;
    }
    ~ProxyHarness() { stop(SIGTERM); }
    ProxyHarness(const ProxyHarness&) = delete;
    ProxyHarness& operator=(const ProxyHarness&) = delete;

    std::uint16_t port() const { return port_; }
    // The harness has not ended (nor died).
    bool alive() const {
        if (ended_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        ended_ = true;
        return false;
    }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }
    const std::string& first_line() const { return first_line_; }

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
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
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
    // Sends `signal`, then waits STOP_LIMIT for the harness to end before
    // killing it; joins the reader either way.
    void stop(int signal) {
        if (!alive()) {
            // Reaped already.
        } else {
            ::kill(pid_, signal);
            const auto deadline = std::chrono::steady_clock::now() + STOP_LIMIT;
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the harness did not end within " << STOP_LIMIT.count() << " s of signal "
                                  << signal;
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ended_ = true;
        }
        if (reader_.joinable()) reader_.join();
        ::close(out_);
    }

    void read_lines() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const auto n = ::read(out_, buffer, sizeof buffer);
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
            }
        }
        {
            std::lock_guard lock(mutex_);
            output_closed_ = true;
        }
        cv_.notify_all();
    }

    test_support::ScratchDir dir_;
    pid_t pid_ = -1;
    mutable bool ended_ = false;  // reaped
    int out_ = -1;
    std::uint16_t port_ = 0;
    std::string first_line_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool output_closed_ = false;  // the harness's standard output has ended
};

}  // namespace qv::network_proxy::testing
