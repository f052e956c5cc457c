#pragma once
// How long an HTTP request had been in progress when its client went away
// while the host policy was still being evaluated. A decider that waits (for a
// person's answer, say) can read the cell to learn that nobody is listening.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace qv::network_proxy {

// A shared once-only cell. Copies share the cell; it starts empty, the first
// stored duration stays, and readers see either nothing or that value.
// Thread-safe.
class NetworkRequestDisconnect {
public:
    NetworkRequestDisconnect();

    // Stores `elapsed` unless the cell already holds a value; true when stored.
    bool set(std::chrono::nanoseconds elapsed) const;
    std::optional<std::chrono::nanoseconds> get() const;

    // Runs `operation` (the host-policy evaluation of an HTTP road) under an
    // armed guard for this cell and `start`, and answers its result. When the
    // operation completes the guard is disarmed; when the tracking coroutine is
    // destroyed or unwound before that (the request was abandoned), the guard
    // stores the time elapsed since `start`.
    template <class T>
    boost::asio::awaitable<T> track_http_request(std::chrono::steady_clock::time_point start,
                                                 boost::asio::awaitable<T> operation) const;

    bool operator==(const NetworkRequestDisconnect& other) const { return cell_ == other.cell_; }

private:
    struct Cell;
    std::shared_ptr<Cell> cell_;
};

// Fills a disconnect cell when dropped while armed. A guard without a start
// instant is disarmed and stores nothing. Not thread-safe itself; the cell is.
class HttpRequestGuard {
public:
    HttpRequestGuard(NetworkRequestDisconnect cell, std::optional<std::chrono::steady_clock::time_point> start)
        : cell_(std::move(cell)), start_(start) {}
    ~HttpRequestGuard();
    HttpRequestGuard(const HttpRequestGuard&) = delete;
    HttpRequestGuard& operator=(const HttpRequestGuard&) = delete;

    void disarm() { start_.reset(); }
    bool armed() const { return start_.has_value(); }

private:
    NetworkRequestDisconnect cell_;
    std::optional<std::chrono::steady_clock::time_point> start_;
};

template <class T>
boost::asio::awaitable<T> NetworkRequestDisconnect::track_http_request(std::chrono::steady_clock::time_point start,
                                                                       boost::asio::awaitable<T> operation) const {
    HttpRequestGuard guard(*this, start);
    T result = co_await std::move(operation);
    guard.disarm();
    co_return result;
}

}  // namespace qv::network_proxy
