#include "upstream/pool.hpp"

#include "upstream/http2.hpp"

namespace qv::network_proxy::upstream {

void ConnectionPool::sweep(std::chrono::steady_clock::time_point now) {
    if (now - last_sweep_ < SWEEP_INTERVAL) return;
    last_sweep_ = now;
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - it->second.since >= IDLE_TIMEOUT || !it->second.connection->transport->idle_and_open()) {
            it = idle_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = http2_.begin(); it != http2_.end();) {
        if (!it->second.session->usable(now)) {
            it = http2_.erase(it);
        } else {
            ++it;
        }
    }
}

std::unique_ptr<Http1Connection> ConnectionPool::take_http1(const PoolKey& key) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    sweep(now);
    // Only the candidates are looked at: the first one still usable is taken,
    // the stale ones before it are dropped.
    for (auto it = idle_.find(key); it != idle_.end() && it->first == key;) {
        const bool usable = now - it->second.since < IDLE_TIMEOUT && it->second.connection->transport->idle_and_open();
        auto taken = std::move(it->second.connection);
        it = idle_.erase(it);
        if (usable) return taken;
    }
    return nullptr;
}

void ConnectionPool::put_http1(const PoolKey& key, std::shared_ptr<const void> owner,
                               std::unique_ptr<Http1Connection> connection) {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    sweep(now);
    idle_.emplace(key, Idle{std::move(owner), std::move(connection), now});
}

std::shared_ptr<Http2Session> ConnectionPool::find_http2(const PoolKey& key) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    sweep(now);
    for (auto it = http2_.find(key); it != http2_.end() && it->first == key;) {
        if (it->second.session->usable(now)) return it->second.session;
        it = http2_.erase(it);
    }
    return nullptr;
}

void ConnectionPool::put_http2(const PoolKey& key, std::shared_ptr<const void> owner, std::shared_ptr<Http2Session> session) {
    std::lock_guard lock(mutex_);
    http2_.emplace(key, Shared{std::move(owner), std::move(session)});
}

void ConnectionPool::shutdown() {
    std::multimap<PoolKey, Idle> idle;
    std::multimap<PoolKey, Shared> http2;
    {
        std::lock_guard lock(mutex_);
        idle.swap(idle_);
        http2.swap(http2_);
    }
    for (auto& [key, entry] : http2) entry.session->close();
}

}  // namespace qv::network_proxy::upstream
