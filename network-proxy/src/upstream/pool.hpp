#pragma once
// Idle upstream connections kept for reuse. A connection is keyed by
// everything that decided it: the state it was checked under, the route (the
// upstream proxy with its credentials, or none), scheme, host, port, the root
// store it was verified against, or the unix-socket path. A reused connection
// is therefore one the same checks would dial again.
//
// One pool per execution context (an Asio service): pooled sockets belong to
// that context and are closed with it. An idle HTTP/1.1 connection is closed
// once it has been idle for the idle limit, by a timer of the pool's own, so
// a quiet proxy does not keep them open; an HTTP/2 connection closes itself
// when idle that long, and leaves its pool as it closes. What the pools keep
// is bounded per origin (by each pool) and in all (by the budget the pools of
// a process share); past a bound the oldest idle connection gives way, or the
// new one is not kept. Thread-safety: any thread may take and put; no lock is
// held across a suspension.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "upstream/http1.hpp"
#include "upstream/http2.hpp"

namespace qv::network_proxy::upstream {

struct PoolKey {
    std::pair<const void*, const void*> state{};  // NetworkProxyState::identity
    std::string route;                            // "direct", or the proxy with its scheme and credentials
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    const void* root_store = nullptr;
    std::string unix_path;
    auto operator<=>(const PoolKey&) const = default;
};

inline constexpr std::chrono::seconds IDLE_TIMEOUT{90};

// How many connections the pools keep. Like the HTTP clients people know,
// the pool bounds what it keeps to one origin and in all; per origin the
// bound is higher than such a client's default, because a proxy carries many
// clients' requests to the same few origins at once: an HTTP/1.1 connection
// given up for want of a place costs the next request a new dial (and TLS
// handshake).
struct PoolLimits {
    // Idle HTTP/1.1 connections to one origin, in each pool (each worker).
    std::size_t http1_per_origin = 32;
    // Shared HTTP/2 connections to one origin, in each pool, busy or idle: one
    // takes most origins' requests; another is dialled only when it is full.
    std::size_t http2_per_origin = 2;
    // Connections kept by all the pools that share a budget.
    std::size_t total = 100;
};

class ConnectionPool;

// What the pools of a process keep in all, and the way to make them give
// idle connections up. Thread-safety: any thread; a budget's lock is taken
// before a pool's, never while one is held.
class PoolBudget {
public:
    explicit PoolBudget(PoolLimits limits) : limits_(limits) {}

    // The budget that pools share unless they are given one of their own.
    static const std::shared_ptr<PoolBudget>& process();

    const PoolLimits& limits() const { return limits_; }
    // Connections kept now by the pools that share this budget.
    std::size_t kept() const { return kept_.load(); }

    // Gives up to `most` idle connections up, the oldest of all the pools
    // first: an HTTP/1.1 one is closed before this returns, an HTTP/2 one
    // says goodbye on its own strand and is answered, to be waited for.
    struct GivenUp {
        std::size_t count = 0;
        std::vector<std::shared_ptr<Http2Session>> closing;
    };
    GivenUp give_up_idle(std::size_t most);

private:
    friend class ConnectionPool;
    // Counts one more kept connection. When all places are taken, the oldest
    // idle connection gives way first; false when none can.
    bool take_place();
    void give_back(std::size_t count) { kept_.fetch_sub(count); }
    void join(ConnectionPool* pool);
    void leave(ConnectionPool* pool);

    const PoolLimits limits_;
    std::atomic<std::size_t> kept_{0};
    std::mutex mutex_;
    std::vector<ConnectionPool*> pools_;  // under mutex_
};

class ConnectionPool final : public boost::asio::execution_context::service {
public:
    using key_type = ConnectionPool;
    static inline boost::asio::execution_context::id id;

    explicit ConnectionPool(boost::asio::execution_context& context,
                            std::chrono::steady_clock::duration idle_timeout = IDLE_TIMEOUT,
                            std::shared_ptr<PoolBudget> budget = PoolBudget::process());
    ~ConnectionPool() override;

    // The pool of the context that runs `executor`.
    template <class Executor>
    static ConnectionPool& of(const Executor& executor) {
        return boost::asio::use_service<ConnectionPool>(boost::asio::query(executor, boost::asio::execution::context));
    }

    // An idle HTTP/1.1 connection for `key`, if one is still open.
    std::unique_ptr<Http1Connection> take_http1(const PoolKey& key);
    // `owner` keeps alive whatever the key's addresses name. `executor`
    // (of this pool's context) runs the timer that closes idle connections.
    // At the origin's bound it takes the place of the origin's oldest idle
    // one; otherwise it needs a place of the total, for which the oldest idle
    // connection of the budget's pools gives way, and without one it is
    // closed.
    void put_http1(const PoolKey& key, std::shared_ptr<const void> owner, std::unique_ptr<Http1Connection> connection,
                   const boost::asio::any_io_executor& executor);

    // A stream slot on a shared HTTP/2 session for `key` that still takes new
    // requests and has a stream to spare; none when no session has.
    Http2Claim find_http2(const PoolKey& key);
    // Shares `session`, just dialled, and answers the slot of the request
    // that dialled it. Past the origin's bound, or with no place of the
    // total to be had, it is not kept: it takes other requests only while it
    // carries streams, and says goodbye once it carries none.
    Http2Claim put_http2(const PoolKey& key, std::shared_ptr<const void> owner, std::shared_ptr<Http2Session> session);

    // Idle HTTP/1.1 connections and shared HTTP/2 sessions kept, for `key`
    // or in all: a test hook.
    std::size_t kept(const PoolKey& key) const;
    std::size_t kept() const;

private:
    friend class PoolBudget;
    void shutdown() override;
    // Since when the oldest idle connection has been idle; none when none is.
    std::optional<std::chrono::steady_clock::time_point> oldest_idle() const;
    // Takes the oldest idle connection out, giving its place back.
    struct Taken {
        std::shared_ptr<const void> owner;
        std::unique_ptr<Http1Connection> http1;
        std::shared_ptr<Http2Session> http2;
    };
    std::optional<Taken> take_oldest_idle();
    // Forgets `session` as it closes.
    void forget_http2(const PoolKey& key, const Http2Session* session);
    // Drops expired and closed entries; at most once per SWEEP_INTERVAL, so
    // that taking and putting do not cost a look at every idle connection.
    void sweep(std::chrono::steady_clock::time_point now);  // under mutex_
    static constexpr std::chrono::seconds SWEEP_INTERVAL{1};
    // Arms the idle timer for the oldest idle connection, unless it is armed
    // or nothing is idle. Under mutex_.
    void arm_idle_timer();
    void on_idle_timer(const boost::system::error_code& error);

    struct Idle {
        std::shared_ptr<const void> owner;
        std::unique_ptr<Http1Connection> connection;
        std::chrono::steady_clock::time_point since;
    };
    struct Shared {
        std::shared_ptr<const void> owner;
        std::shared_ptr<Http2Session> session;
    };

    const std::shared_ptr<PoolBudget> budget_;
    bool joined_ = false;  // a member of budget_'s pools; touched by the constructor and shutdown only
    mutable std::mutex mutex_;
    std::multimap<PoolKey, Idle> idle_;
    std::multimap<PoolKey, Shared> http2_;
    // HTTP/2 connections not kept (past their origin's bound, or with no
    // place of the total to be had): they hold no place of the budget and
    // close once idle, but are shared while busy, so that requests past the
    // kept connections' streams fill them rather than each dialling one of
    // its own.
    std::multimap<PoolKey, Shared> busy_only_;
    std::chrono::steady_clock::time_point last_sweep_{};
    const std::chrono::steady_clock::duration idle_timeout_;
    // Made on the first put; touched only under mutex_, and destroyed at
    // shutdown, while the context's services are all still there.
    std::optional<boost::asio::steady_timer> idle_timer_;
    bool idle_timer_armed_ = false;
};

// Whether `error` is the process's (or the system's) lack of descriptors.
bool is_descriptor_shortage(const Error& error);

// The most idle connections given up at a time for want of a descriptor: one
// request may need a few (an address race opens two sockets at once).
inline constexpr std::size_t DESCRIPTOR_RELIEF = 8;

// Gives up to `most` idle kept connections of `budget`'s pools up, oldest
// first, and answers once their descriptors are free (an HTTP/2 one closes on
// its own strand: waited for a short while at most). False when none was idle.
// `budget` outlives the wait.
boost::asio::awaitable<bool> give_up_idle_connections(PoolBudget& budget, std::size_t most);

// The same for the process's pools.
inline boost::asio::awaitable<bool> give_up_idle_connections() {
    return give_up_idle_connections(*PoolBudget::process(), DESCRIPTOR_RELIEF);
}

// Opens a socket, or anything else that takes a descriptor, with `open` (a
// Result of it); when that fails for want of a descriptor, gives idle kept
// connections up and opens once more, so that an idle connection never costs
// a request its connection.
template <class Open>
boost::asio::awaitable<std::invoke_result_t<Open&>> open_giving_up_idle(Open open) {
    auto opened = open();
    if (opened || !is_descriptor_shortage(opened.error())) co_return opened;
    const bool given_up = co_await give_up_idle_connections();
    if (!given_up) co_return opened;
    co_return open();
}

}  // namespace qv::network_proxy::upstream
