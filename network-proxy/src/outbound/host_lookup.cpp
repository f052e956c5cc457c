#include "network_proxy/host_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "outbound/lookup_pool.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;

struct LookupPool::State {
    explicit State(std::size_t max, ThreadStarter starter) : max_threads(max), start(std::move(starter)) {}

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;  // started and not ended
    std::size_t idle = 0;     // of those, waiting for a job
    bool closed = false;      // the pool is gone: idle threads end
    const std::size_t max_threads;
    const ThreadStarter start;
};

void LookupPool::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->ready.wait(lock, [&] { return !state->jobs.empty() || state->closed; });
        --state->idle;
        if (state->jobs.empty()) break;
        {
            auto job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            // A job answers its own failures; one that throws anyway (out of
            // memory while answering) must not end the thread, which would
            // end the process.
            try {
                job();
            } catch (...) {
            }
            // `job` goes here, unlocked: it may hold the last reference to
            // what it answered.
        }
        lock.lock();
    }
    --state->threads;
}

LookupPool::ThreadStarter LookupPool::detached_threads() {
    return [](std::function<void()> body) -> Result<void> {
        try {
            std::thread(std::move(body)).detach();
            return {};
        } catch (const std::system_error& e) {
            return std::unexpected(Error::from_errno(e.code().value()));
        } catch (const std::bad_alloc&) {
            return std::unexpected(Error::io(IoErrorKind::OutOfMemory, "out of memory"));
        }
    };
}

LookupPool::LookupPool(std::size_t max_threads, ThreadStarter start)
    : state_(std::make_shared<State>(max_threads, std::move(start))) {}

LookupPool::~LookupPool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->ready.notify_all();
}

Result<void> LookupPool::submit(std::function<void()> job) {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    state.jobs.push_back(std::move(job));
    // Jobs not yet taken beyond the idle threads need a thread of their own.
    if (state.jobs.size() > state.idle && state.threads < state.max_threads) {
        // Started under the lock: the new thread waits for it before it
        // counts itself idle, so the counts never run ahead of the threads.
        auto started = state.start([state = state_] { run(state); });
        if (started) {
            ++state.threads;
        } else if (state.threads == 0) {
            auto dropped = std::move(state.jobs.back());
            state.jobs.pop_back();
            lock.unlock();
            return std::unexpected(std::move(started.error()).context("start a lookup thread"));
        }
        // Otherwise the threads the pool has take the job in turn.
    }
    lock.unlock();
    state.ready.notify_one();
    return {};
}

std::size_t LookupPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

LookupPool& LookupPool::process_pool() {
    // Never destroyed: its threads may be inside a lookup that never returns
    // when the process exits.
    static LookupPool* pool = new LookupPool(8);
    return *pool;
}

namespace {

class SystemHostResolver final : public HostResolver {
public:
    Result<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t port) override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        std::string service = std::to_string(port);
        int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        if (rc != 0) {
            if (rc == EAI_SYSTEM) return std::unexpected(qv::Error::from_errno(errno));
            return qv::fail("{}", ::gai_strerror(rc));
        }
        std::vector<IpAddress> out;
        for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
                std::array<std::uint8_t, 4> octets{};
                std::memcpy(octets.data(), &sin->sin_addr, 4);
                out.push_back(IpAddress::v4(octets));
            } else if (entry->ai_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
                std::array<std::uint8_t, 16> octets{};
                std::memcpy(octets.data(), &sin6->sin6_addr, 16);
                out.push_back(IpAddress::v6(octets));
            }
        }
        ::freeaddrinfo(list);
        return out;
    }
};

// A lookup in flight, as the loop that waits for it sees it.
class PendingLookup {
public:
    virtual ~PendingLookup() = default;
    // The loop is going away: let go of everything that refers to it, so that
    // the pool thread finds the lookup finished and never touches the loop.
    virtual void abandon() = 0;
};

// Per event loop, the lookups still in flight. A loop may be destroyed while
// a pool thread still resolves for it (a caller that stops its loop as soon
// as it has its answer, with a second lookup of the same dial outstanding);
// the loop's shutdown abandons them while everything they refer to still
// exists.
class PendingLookups final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit PendingLookups(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(std::weak_ptr<PendingLookup> lookup) {
        std::lock_guard lock(mutex_);
        if (lookups_.size() >= 64) std::erase_if(lookups_, [](const auto& entry) { return entry.expired(); });
        lookups_.push_back(std::move(lookup));
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<PendingLookup>> lookups;
        {
            std::lock_guard lock(mutex_);
            lookups.swap(lookups_);
        }
        for (const auto& entry : lookups) {
            if (auto lookup = entry.lock()) lookup->abandon();
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<PendingLookup>> lookups_;
};

asio::execution_context::id PendingLookups::id;

}  // namespace

std::shared_ptr<HostResolver> system_host_resolver() {
    static auto resolver = std::make_shared<SystemHostResolver>();
    return resolver;
}

asio::awaitable<HostLookupOutcome> bounded_host_lookup(std::shared_ptr<HostResolver> resolver, std::string host,
                                                       std::uint16_t port, std::chrono::steady_clock::duration limit) {
    return bounded_host_lookup_on(LookupPool::process_pool(), std::move(resolver), std::move(host), port, limit);
}

asio::awaitable<HostLookupOutcome> bounded_host_lookup_on(LookupPool& pool, std::shared_ptr<HostResolver> resolver,
                                                          std::string host, std::uint16_t port,
                                                          std::chrono::steady_clock::duration limit) {
    if (host.find('\0') != std::string::npos || !qv::utf8::is_valid(host)) {
        co_return HostLookupFailed{"host is not a valid name"};
    }
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HostLookupOutcome)>(
        [&](auto handler) {
            using Handler = decltype(handler);
            // Whoever finishes first, the timer or the pool, takes everything out
            // of the race under its mutex. The pool thread may outlive the event
            // loop, so it never keeps the last reference to an I/O object: it
            // only posts its answer while `work` keeps the loop running, and the
            // handler, `work` and the timer are taken out on the loop.
            struct Race final : PendingLookup {
                std::mutex mutex;
                bool done = false;
                std::optional<Handler> handler;
                std::optional<asio::any_io_executor> work;  // tracks outstanding work on the caller's loop
                std::shared_ptr<asio::steady_timer> timer;

                void abandon() override {
                    std::unique_lock lock(mutex);
                    if (done) return;
                    done = true;
                    auto h = std::move(handler);
                    auto w = std::move(work);
                    auto t = std::move(timer);
                    handler.reset();
                    work.reset();
                    timer.reset();
                    lock.unlock();
                    // h, w and t go here, while the loop still exists.
                }

                // On the loop: the pool's answer, unless the time limit or a
                // cancellation came first.
                void answer(HostLookupOutcome outcome) {
                    std::unique_lock lock(mutex);
                    if (done) return;
                    done = true;
                    auto h = std::move(*handler);
                    handler.reset();
                    work.reset();
                    auto t = std::move(timer);
                    lock.unlock();
                    // Cancelling the timer wakes its handler now instead of
                    // after the time limit.
                    t->cancel();
                    std::move(h)(std::move(outcome));
                }

                // Answers before the pool does (the time limit ran out, or the
                // caller was cancelled); the pool's answer is then dropped.
                void answer_early(HostLookupOutcome outcome) {
                    std::unique_lock lock(mutex);
                    if (done) return;
                    done = true;
                    auto h = std::move(*handler);
                    handler.reset();
                    auto w = std::move(*work);
                    work.reset();
                    auto t = std::move(timer);
                    lock.unlock();
                    asio::post(w, [h = std::move(h), t = std::move(t), outcome = std::move(outcome)]() mutable {
                        t->cancel();
                        std::move(h)(std::move(outcome));
                    });
                }
            };
            auto race = std::make_shared<Race>();
            asio::use_service<PendingLookups>(asio::query(executor, asio::execution::context)).add(race);
            // A cancelled caller is answered at once, like one whose time ran
            // out; the lookup finishes in the pool for nobody.
            if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Race>(race)](asio::cancellation_type) {
                    if (const auto race = weak.lock()) race->answer_early(HostLookupFailed{"lookup cancelled"});
                });
            }
            race->handler.emplace(std::move(handler));
            race->work.emplace(asio::prefer(executor, asio::execution::outstanding_work.tracked));
            race->timer = std::make_shared<asio::steady_timer>(executor, limit);
            race->timer->async_wait(
                [race, timer = race->timer](const boost::system::error_code&) { race->answer_early(HostLookupTimedOut{}); });
            auto job = [race, resolver, host, port] {
                // A lookup whose caller was answered while it queued (time
                // limit, cancellation) is not made: when every thread is held
                // up by slow lookups, the queue would otherwise keep them busy
                // for nobody.
                {
                    std::lock_guard lock(race->mutex);
                    if (race->done) return;
                }
                HostLookupOutcome outcome;
                try {
                    auto answer = resolver->resolve(host, port);
                    outcome = answer ? HostLookupOutcome(std::move(*answer))
                                     : HostLookupOutcome(HostLookupFailed{answer.error().message()});
                } catch (const std::exception& e) {
                    // Out of memory in the resolver: this lookup fails alone.
                    outcome = HostLookupFailed{e.what()};
                }
                // Everything that touches the loop happens under the mutex: the
                // loop's shutdown abandons pending lookups under the same mutex,
                // so it waits for this post, and the loop cannot be destroyed in
                // between. One post only, and nothing of the loop is touched
                // after it. The handler is taken out on the loop: a post that
                // fails for want of memory then leaves it with the race, for the
                // time limit to answer, instead of destroying a suspended
                // coroutine on this thread.
                std::lock_guard lock(race->mutex);
                if (race->done) return;  // too late: the answer is dropped
                asio::post(*race->work,
                           [race, outcome = std::move(outcome)]() mutable { race->answer(std::move(outcome)); });
            };
            // A lookup that gets no thread is answered at once, as a failed
            // one, rather than after the time limit.
            Result<void> submitted;
            try {
                submitted = pool.submit(std::move(job));
            } catch (const std::bad_alloc&) {
                submitted = std::unexpected(Error::io(IoErrorKind::OutOfMemory, "out of memory"));
            }
            if (!submitted) race->answer_early(HostLookupFailed{submitted.error().full_chain()});
        },
        asio::use_awaitable);
}

}  // namespace qv::network_proxy
