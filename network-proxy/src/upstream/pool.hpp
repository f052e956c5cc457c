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
// a quiet proxy does not keep them open. Thread-safety: any thread may take
// and put; no lock is held across a suspension.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "upstream/http1.hpp"

namespace qv::network_proxy::upstream {

class Http2Session;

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

class ConnectionPool final : public boost::asio::execution_context::service {
public:
    using key_type = ConnectionPool;
    static inline boost::asio::execution_context::id id;

    explicit ConnectionPool(boost::asio::execution_context& context,
                            std::chrono::steady_clock::duration idle_timeout = IDLE_TIMEOUT)
        : service(context), idle_timeout_(idle_timeout) {}

    // The pool of the context that runs `executor`.
    template <class Executor>
    static ConnectionPool& of(const Executor& executor) {
        return boost::asio::use_service<ConnectionPool>(boost::asio::query(executor, boost::asio::execution::context));
    }

    // An idle HTTP/1.1 connection for `key`, if one is still open.
    std::unique_ptr<Http1Connection> take_http1(const PoolKey& key);
    // `owner` keeps alive whatever the key's addresses name. `executor`
    // (of this pool's context) runs the timer that closes idle connections.
    void put_http1(const PoolKey& key, std::shared_ptr<const void> owner, std::unique_ptr<Http1Connection> connection,
                   const boost::asio::any_io_executor& executor);

    // A shared HTTP/2 session for `key` that still takes new requests and
    // has a stream to spare for one.
    std::shared_ptr<Http2Session> find_http2(const PoolKey& key);
    void put_http2(const PoolKey& key, std::shared_ptr<const void> owner, std::shared_ptr<Http2Session> session);

private:
    void shutdown() override;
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

    mutable std::mutex mutex_;
    std::multimap<PoolKey, Idle> idle_;
    std::multimap<PoolKey, Shared> http2_;
    std::chrono::steady_clock::time_point last_sweep_{};
    const std::chrono::steady_clock::duration idle_timeout_;
    // Made on the first put; touched only under mutex_, and destroyed at
    // shutdown, while the context's services are all still there.
    std::optional<boost::asio::steady_timer> idle_timer_;
    bool idle_timer_armed_ = false;
};

}  // namespace qv::network_proxy::upstream
