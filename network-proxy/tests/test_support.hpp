#pragma once
// Helpers shared by the proxy's tests: running a coroutine to completion with
// a hard time limit, scripted reloaders and resolvers that never touch the
// network.

#include <arpa/inet.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "network_proxy/host_lookup.hpp"
#include "network_proxy/runtime.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::testing {

namespace asio = boost::asio;

// The messages of the WARN records `sink` caught under `target`, in order.
inline std::vector<std::string> warn_messages(const qv::log::CapturingSink& sink, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& record : sink.records_for(target)) {
        if (record.level == qv::log::Level::Warn) out.push_back(record.message);
    }
    return out;
}

// What run_sync's context does once the operation has answered.
enum class AfterResult {
    RunOut,  // runs on until no work is left, so background tasks finish
    Stop,    // stops at once (pooled connections would keep it busy)
};

// Runs `operation` on a fresh io_context with `threads` threads, failing the
// test when it has not finished within `limit`.
template <class T>
T run_sync(asio::awaitable<T> operation, std::chrono::seconds limit = std::chrono::seconds(20),
           AfterResult after = AfterResult::RunOut) {
    asio::io_context context;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
        if (after == AfterResult::Stop) context.stop();
    });
    context.run_for(limit);
    if (failure) std::rethrow_exception(failure);
    if (!result) {
        ADD_FAILURE() << "operation did not finish in time";
        std::abort();
    }
    return std::move(*result);
}

inline void run_sync(asio::awaitable<void> operation, std::chrono::seconds limit = std::chrono::seconds(20),
                     AfterResult after = AfterResult::RunOut) {
    auto wrapped = [](asio::awaitable<void> op) -> asio::awaitable<int> {
        co_await std::move(op);
        co_return 0;
    };
    run_sync(wrapped(std::move(operation)), limit, after);
}

// Answers from a script, then "no change" forever. Thread-safe.
class ScriptedReloader final : public ConfigReloader {
public:
    std::string describe_source() const override { return "scripted test source"; }

    asio::awaitable<Result<std::optional<ConfigState>>> reload_if_changed() override {
        std::optional<Result<std::optional<ConfigState>>> answer;
        {
            std::lock_guard lock(mutex_);
            ++calls_;
            if (!answers_.empty()) {
                answer.emplace(std::move(answers_.front()));
                answers_.pop_front();
            }
        }
        if (answer) co_return std::move(*answer);
        co_return std::optional<ConfigState>{};
    }

    void push(ConfigState next) {
        std::lock_guard lock(mutex_);
        answers_.emplace_back(std::optional<ConfigState>(std::move(next)));
    }
    void push_error(std::string message) {
        std::lock_guard lock(mutex_);
        answers_.emplace_back(std::unexpected(qv::Error(std::move(message))));
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Result<std::optional<ConfigState>>> answers_;
    int calls_ = 0;
};

// A resolver with a fixed table. Names spelled as the C library's numeric
// shorthands ("127.1", "2130706433", "0x7f.1") resolve as glibc's inet_aton
// reads them, without any lookup. "hang.test" blocks until release(); names in
// neither class fail with "Name or service not known".
class FakeResolver final : public HostResolver {
public:
    std::map<std::string, std::vector<IpAddress>> table;

    Result<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(host);
        }
        if (host == "hang.test") {
            std::unique_lock lock(mutex_);
            released_cv_.wait(lock, [this] { return released_; });
            return qv::fail("released");
        }
        if (auto it = table.find(host); it != table.end()) return it->second;
        in_addr parsed{};
        if (::inet_aton(host.c_str(), &parsed) != 0) {
            std::array<std::uint8_t, 4> octets{};
            std::memcpy(octets.data(), &parsed, 4);
            return std::vector<IpAddress>{IpAddress::v4(octets)};
        }
        return qv::fail("Name or service not known");
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    ~FakeResolver() override { release(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<std::string> asked_;
};

inline IpAddress ip(std::string_view text) {
    auto parsed = parse_ip_literal(text);
    if (!parsed) {
        ADD_FAILURE() << "not an IP literal: " << text;
        std::abort();
    }
    return *parsed;
}

// Runs `command` through /bin/sh and answers its standard output and exit
// status (stderr joined to stdout).
struct CommandOutput {
    std::string output;
    int status = -1;
};
inline CommandOutput run_command(const std::string& command) {
    CommandOutput result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline NetworkProxyConfig config_with_domains(std::vector<std::string> allow, std::vector<std::string> deny = {}) {
    NetworkProxyConfig config;
    config.enabled = true;
    NetworkDomainPermissions domains;
    for (auto& pattern : allow) domains.entries.push_back({std::move(pattern), NetworkDomainPermission::Allow});
    for (auto& pattern : deny) domains.entries.push_back({std::move(pattern), NetworkDomainPermission::Deny});
    config.domains = std::move(domains);
    return config;
}

}  // namespace qv::network_proxy::testing
