#include "upstream/pool.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quiet_trim.hpp"
#include "wait_memory.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::upstream {

namespace asio = boost::asio;

const std::shared_ptr<PoolBudget>& PoolBudget::process() {
    static const auto budget = std::make_shared<PoolBudget>(PoolLimits{});
    return budget;
}

namespace {
// Made at start-up rather than first when descriptors have run out: the
// undefined-behaviour sanitizer checks a type it meets for the first time
// through a pipe, and reports the check it cannot make as a fault.
[[maybe_unused]] const auto& process_budget = PoolBudget::process();
}  // namespace

void PoolBudget::join(ConnectionPool* pool) {
    std::lock_guard lock(mutex_);
    pools_.push_back(pool);
}

void PoolBudget::leave(ConnectionPool* pool) {
    // Waits for a give-up under way: none touches the pool afterwards.
    std::lock_guard lock(mutex_);
    std::erase(pools_, pool);
}

bool PoolBudget::take_place() {
    // Each round either counts the connection or gives an idle one up; a
    // place freed is taken by whichever pool comes first, so the rounds are
    // bounded rather than waited out.
    for (int round = 0; round < 4; ++round) {
        std::size_t kept = kept_.load();
        while (kept < limits_.total) {
            if (kept_.compare_exchange_weak(kept, kept + 1)) return true;
        }
        if (give_up_idle(1).count == 0) return false;
    }
    return false;
}

PoolBudget::GivenUp PoolBudget::give_up_idle(std::size_t most) {
    GivenUp given;
    // Closed once every lock is released.
    std::vector<ConnectionPool::Taken> taken;
    {
        std::lock_guard lock(mutex_);
        // A pool may lose its oldest to its own requests meanwhile: a look
        // that finds it gone counts as a round.
        for (std::size_t round = 0; taken.size() < most && round < 2 * most; ++round) {
            ConnectionPool* oldest_pool = nullptr;
            std::chrono::steady_clock::time_point oldest{};
            for (ConnectionPool* pool : pools_) {
                const auto since = pool->oldest_idle();
                if (since && (oldest_pool == nullptr || *since < oldest)) {
                    oldest_pool = pool;
                    oldest = *since;
                }
            }
            if (oldest_pool == nullptr) break;
            if (auto one = oldest_pool->take_oldest_idle()) taken.push_back(std::move(*one));
        }
    }
    given.count = taken.size();
    for (auto& one : taken) {
        if (one.http2) {
            one.http2->retire();
            given.closing.push_back(std::move(one.http2));
        }
    }
    return given;
}

ConnectionPool::ConnectionPool(asio::execution_context& context, std::chrono::steady_clock::duration idle_timeout,
                               std::shared_ptr<PoolBudget> budget)
    : service(context), budget_(std::move(budget)), idle_timeout_(idle_timeout) {
    budget_->join(this);
    joined_ = true;
}

ConnectionPool::~ConnectionPool() {
    if (joined_) budget_->leave(this);
}

void ConnectionPool::sweep(std::chrono::steady_clock::time_point now) {
    if (now - last_sweep_ < SWEEP_INTERVAL) return;
    last_sweep_ = now;
    std::size_t dropped = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - it->second.since >= idle_timeout_ || !it->second.connection->transport->idle_and_open()) {
            it = idle_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    for (auto it = http2_.begin(); it != http2_.end();) {
        if (!it->second.session->usable(now)) {
            it = http2_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    std::erase_if(busy_only_, [now](const auto& entry) { return !entry.second.session->usable(now); });
    budget_->give_back(dropped);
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
        budget_->give_back(1);
        if (usable) return taken;
    }
    return nullptr;
}

void ConnectionPool::put_http1(const PoolKey& key, std::shared_ptr<const void> owner,
                               std::unique_ptr<Http1Connection> connection, const asio::any_io_executor& executor) {
    // Closed once the lock is released, before their owner.
    std::shared_ptr<const void> closing_owner;
    std::unique_ptr<Http1Connection> closing;
    // Takes the place of the origin's oldest idle connection: the newest has
    // the longest until the origin's own idle limit. Under mutex_.
    const auto replace_oldest = [&](std::chrono::steady_clock::time_point now) {
        auto oldest = idle_.find(key);
        for (auto it = oldest; it != idle_.end() && it->first == key; ++it) {
            if (it->second.since < oldest->second.since) oldest = it;
        }
        closing_owner = std::move(oldest->second.owner);
        closing = std::move(oldest->second.connection);
        idle_.erase(oldest);
        idle_.emplace(key, Idle{std::move(owner), std::move(connection), now});
    };
    const std::size_t per_origin = budget_->limits().http1_per_origin;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        sweep(now);
        if (per_origin == 0) {
            closing_owner = std::move(owner);
            closing = std::move(connection);
            return;
        }
        if (idle_.count(key) >= per_origin) {
            // The origin is at its bound: the connection needs no place of
            // the total, and no other origin's idle one gives way for it.
            replace_oldest(now);
            arm_idle_timer();
            return;
        }
    }
    // Taken outside this pool's lock: making room may close another pool's
    // idle connection, or one of this pool's.
    const bool placed = budget_->take_place();
    std::lock_guard lock(mutex_);
    if (!placed) {
        closing_owner = std::move(owner);
        closing = std::move(connection);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (idle_.count(key) >= per_origin) {
        // Others of the origin came back meanwhile.
        budget_->give_back(1);
        replace_oldest(now);
    } else {
        idle_.emplace(key, Idle{std::move(owner), std::move(connection), now});
    }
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
        std::size_t dropped = 0;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->second.since >= idle_timeout_ || !it->second.connection->transport->idle_and_open()) {
                expired.insert(idle_.extract(it++));
                ++dropped;
            } else {
                ++it;
            }
        }
        for (auto it = http2_.begin(); it != http2_.end();) {
            if (it->second.session->usable(now)) {
                ++it;
            } else {
                it = http2_.erase(it);
                ++dropped;
            }
        }
        budget_->give_back(dropped);
        emptied = !expired.empty() && idle_.empty() && http2_.empty();
        arm_idle_timer();
    }
    // The last idle connections have closed: what they held goes back to the
    // system, as the listeners' quiet trim could not wait for them.
    if (emptied) release_free_memory();
}

Http2Claim ConnectionPool::find_http2(const PoolKey& key) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    sweep(now);
    for (auto it = http2_.find(key); it != http2_.end() && it->first == key;) {
        if (!it->second.session->usable(now)) {
            it = http2_.erase(it);
            budget_->give_back(1);
            continue;
        }
        // The slot is taken under the lock that the choice is made under: two
        // requests never count on the same last slot. A full session is kept
        // for when its streams end; meanwhile another connection, or a new
        // one, takes the request.
        if (auto claim = it->second.session->try_claim()) return claim;
        ++it;
    }
    for (auto it = busy_only_.find(key); it != busy_only_.end() && it->first == key; ++it) {
        if (auto claim = it->second.session->try_claim()) return claim;
    }
    return {};
}

Http2Claim ConnectionPool::put_http2(const PoolKey& key, std::shared_ptr<const void> owner,
                                     std::shared_ptr<Http2Session> session) {
    // The dialler's slot is taken before anyone else can see the session.
    Http2Claim claim = session->claim_first();
    // Whether the origin shares fewer connections than its bound. Under
    // mutex_.
    const auto origin_has_room = [&](std::chrono::steady_clock::time_point now) {
        std::size_t sharing = 0;
        for (auto it = http2_.find(key); it != http2_.end() && it->first == key;) {
            if (!it->second.session->usable(now)) {
                it = http2_.erase(it);
                budget_->give_back(1);
            } else {
                ++sharing;
                ++it;
            }
        }
        return sharing < budget_->limits().http2_per_origin;
    };
    // A connection that is not kept (the origin's are full, or the total is
    // reached) carries its own request, and others while it is busy, then
    // goes. Told so before another request can find it. Under mutex_.
    const auto share_while_busy = [&] {
        session->close_once_idle();
        busy_only_.emplace(key, Shared{std::move(owner), session});
    };
    bool kept = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        sweep(now);
        // At the origin's bound the connection needs no place of the total,
        // and no other origin's idle connection gives way for it.
        kept = origin_has_room(now);
        if (!kept) share_while_busy();
    }
    if (kept) {
        // Taken outside this pool's lock: making room may close another
        // pool's idle connection, or one of this pool's.
        const bool placed = budget_->take_place();
        std::lock_guard lock(mutex_);
        // Others of the origin may have been kept meanwhile.
        kept = placed && origin_has_room(std::chrono::steady_clock::now());
        if (kept) {
            http2_.emplace(key, Shared{std::move(owner), session});
        } else {
            if (placed) budget_->give_back(1);
            share_while_busy();
        }
    }
    // Set once the lock is released: a session that has closed already calls
    // it at once. The pool is a service of the context whose strand runs it.
    session->on_closed([this, key, raw = session.get()] { forget_http2(key, raw); });
    return claim;
}

void ConnectionPool::forget_http2(const PoolKey& key, const Http2Session* session) {
    std::shared_ptr<Http2Session> forgotten;  // released once the lock is
    bool emptied = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = http2_.find(key); it != http2_.end() && it->first == key; ++it) {
            if (it->second.session.get() != session) continue;
            forgotten = std::move(it->second.session);
            http2_.erase(it);
            budget_->give_back(1);
            emptied = idle_.empty() && http2_.empty();
            break;
        }
        for (auto it = busy_only_.find(key); !forgotten && it != busy_only_.end() && it->first == key; ++it) {
            if (it->second.session.get() != session) continue;
            forgotten = std::move(it->second.session);
            busy_only_.erase(it);
            break;
        }
    }
    // As for the last idle HTTP/1.1 connection: a quiet proxy gives back what
    // its connections held.
    if (emptied) release_free_memory();
}

std::optional<std::chrono::steady_clock::time_point> ConnectionPool::oldest_idle() const {
    std::lock_guard lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (const auto& [key, entry] : idle_) {
        if (!oldest || entry.since < *oldest) oldest = entry.since;
    }
    for (const auto& [key, entry] : http2_) {
        const auto since = entry.session->idle_since();
        if (since && (!oldest || *since < *oldest)) oldest = since;
    }
    return oldest;
}

std::optional<ConnectionPool::Taken> ConnectionPool::take_oldest_idle() {
    std::lock_guard lock(mutex_);
    auto oldest_http1 = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (oldest_http1 == idle_.end() || it->second.since < oldest_http1->second.since) oldest_http1 = it;
    }
    auto oldest_http2 = http2_.end();
    std::chrono::steady_clock::time_point http2_since{};
    for (auto it = http2_.begin(); it != http2_.end(); ++it) {
        // Idle under this lock stays idle: slots are taken under it.
        const auto since = it->second.session->idle_since();
        if (since && (oldest_http2 == http2_.end() || *since < http2_since)) {
            oldest_http2 = it;
            http2_since = *since;
        }
    }
    Taken taken;
    if (oldest_http2 != http2_.end() &&
        (oldest_http1 == idle_.end() || http2_since < oldest_http1->second.since)) {
        taken.owner = std::move(oldest_http2->second.owner);
        taken.http2 = std::move(oldest_http2->second.session);
        http2_.erase(oldest_http2);
    } else if (oldest_http1 != idle_.end()) {
        taken.owner = std::move(oldest_http1->second.owner);
        taken.http1 = std::move(oldest_http1->second.connection);
        idle_.erase(oldest_http1);
    } else {
        return std::nullopt;
    }
    budget_->give_back(1);
    return taken;
}

std::size_t ConnectionPool::kept(const PoolKey& key) const {
    std::lock_guard lock(mutex_);
    return idle_.count(key) + http2_.count(key);
}

std::size_t ConnectionPool::kept() const {
    std::lock_guard lock(mutex_);
    return idle_.size() + http2_.size();
}

void ConnectionPool::shutdown() {
    // First, so that no give-up of another pool looks here any more.
    if (joined_) {
        budget_->leave(this);
        joined_ = false;
    }
    std::multimap<PoolKey, Idle> idle;
    std::multimap<PoolKey, Shared> http2;
    std::multimap<PoolKey, Shared> busy_only;
    {
        std::lock_guard lock(mutex_);
        idle.swap(idle_);
        http2.swap(http2_);
        busy_only.swap(busy_only_);
        idle_timer_.reset();
    }
    budget_->give_back(idle.size() + http2.size());
    for (auto& [key, entry] : http2) entry.session->close();
    for (auto& [key, entry] : busy_only) entry.session->close();
}

bool is_descriptor_shortage(const Error& error) {
    const auto code = error.os_code();
    return code && (*code == EMFILE || *code == ENFILE);
}

asio::awaitable<bool> give_up_idle_connections(PoolBudget& budget, std::size_t most) {
    auto given = budget.give_up_idle(most);
    if (given.count == 0) co_return false;
    // An HTTP/2 connection closes on its own strand, at once unless that
    // worker is busy; a request that would rather fail than wait waits a
    // short while at most.
    constexpr auto STEP = std::chrono::milliseconds(1);
    constexpr int MOST_STEPS = 100;
    // The listener waits here when it is short of descriptors, and must
    // outlive a shortage of memory as well: the memory of the pause's
    // operation is kept in this frame.
    WaitMemory wait_memory;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int step = 0; step < MOST_STEPS; ++step) {
        if (std::ranges::all_of(given.closing, [](const auto& session) { return session->closed(); })) break;
        pause.expires_after(STEP);
        auto [error] = co_await pause.async_wait(
            asio::bind_allocator(WaitAllocator<void>(wait_memory), asio::as_tuple(asio::use_awaitable)));
        if (error) break;
    }
    co_return true;
}

}  // namespace qv::network_proxy::upstream
