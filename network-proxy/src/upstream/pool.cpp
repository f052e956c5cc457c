#include "upstream/pool.hpp"

#include <algorithm>
#include <iterator>

#include "quiet_trim.hpp"
#include "upstream/http2.hpp"

namespace qv::network_proxy::upstream {

void ConnectionPool::sweep(std::chrono::steady_clock::time_point now) {
    if (now - last_sweep_ < SWEEP_INTERVAL) return;
    last_sweep_ = now;
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - it->second.since >= idle_timeout_ || !it->second.connection->transport->idle_and_open()) {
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
        const bool usable = now - it->second.since < idle_timeout_ && it->second.connection->transport->idle_and_open();
        auto taken = std::move(it->second.connection);
        it = idle_.erase(it);
        if (usable) return taken;
    }
    return nullptr;
}

void ConnectionPool::put_http1(const PoolKey& key, std::shared_ptr<const void> owner,
                               std::unique_ptr<Http1Connection> connection, const boost::asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    sweep(now);
    idle_.emplace(key, Idle{std::move(owner), std::move(connection), now});
    if (!idle_timer_) idle_timer_.emplace(executor);
    arm_idle_timer();
}

void ConnectionPool::arm_idle_timer() {
    if (idle_timer_armed_ || !idle_timer_ || idle_.empty()) return;
    auto oldest = idle_.begin()->second.since;
    for (const auto& [key, entry] : idle_) oldest = std::min(oldest, entry.since);
    idle_timer_->expires_at(oldest + idle_timeout_);
    idle_timer_armed_ = true;
    // The pool is a service of the context that runs the handler: the
    // context destroys a pending handler, uninvoked, before its services.
    idle_timer_->async_wait([this](const boost::system::error_code& error) { on_idle_timer(error); });
}

void ConnectionPool::on_idle_timer(const boost::system::error_code& error) {
    bool emptied = false;
    {
        std::multimap<PoolKey, Idle> expired;  // closed once the lock is released
        std::lock_guard lock(mutex_);
        idle_timer_armed_ = false;
        if (error || !idle_timer_) return;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->second.since >= idle_timeout_ || !it->second.connection->transport->idle_and_open()) {
                expired.insert(idle_.extract(it++));
            } else {
                ++it;
            }
        }
        for (auto it = http2_.begin(); it != http2_.end();) {
            it = it->second.session->usable(now) ? std::next(it) : http2_.erase(it);
        }
        emptied = !expired.empty() && idle_.empty() && http2_.empty();
        arm_idle_timer();
    }
    // The last idle connections have closed: what they held goes back to the
    // system, as the listeners' quiet trim could not wait for them.
    if (emptied) release_free_memory();
}

std::shared_ptr<Http2Session> ConnectionPool::find_http2(const PoolKey& key) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    sweep(now);
    for (auto it = http2_.find(key); it != http2_.end() && it->first == key;) {
        if (!it->second.session->usable(now)) {
            it = http2_.erase(it);
        } else if (it->second.session->full()) {
            // Kept for when its streams end; meanwhile another connection,
            // or a new one, takes the request.
            ++it;
        } else {
            return it->second.session;
        }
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
        idle_timer_.reset();
    }
    for (auto& [key, entry] : http2) entry.session->close();
}

}  // namespace qv::network_proxy::upstream
