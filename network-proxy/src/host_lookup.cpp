/*
 * Resolves host names with the system resolver on a small pool of detached threads and bounds each
 * lookup with a timer on the caller's executor. bounded_host_lookup checks the name, arms the
 * timer and submits a blocking getaddrinfo job. The timer and the job's answer then race on a
 * strand: the first to arrive completes the coroutine and the other finds nothing left to
 * complete. The pool and the resolver are process-wide objects created on first use.
 */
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
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;

namespace {

// A fixed set of detached worker threads. The pool is never torn down: a
// lookup that never returns must not hold up process exit.
class LookupPool {
public:
    static LookupPool& instance() {
        // The pool is allocated and never deleted, so detached workers never touch a destroyed
        // mutex or queue during exit. With eight workers, at most eight lookups run at once and
        // the rest wait in the queue.
        static LookupPool* pool = new LookupPool(8);
        return *pool;
    }

    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    explicit LookupPool(int threads) {
        for (int i = 0; i < threads; ++i) std::thread([this] { run(); }).detach();
    }

    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The predicate guards against spurious wakeups, and a worker only leaves the wait
                // holding a job.
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The job runs outside the lock, so the other workers keep taking jobs while this one
            // blocks in getaddrinfo.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

class SystemHostResolver final : public HostResolver {
public:
    Result<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t port) override {
        addrinfo hints{};
        // AF_UNSPEC asks for both IPv4 and IPv6 answers. SOCK_STREAM keeps getaddrinfo from
        // repeating each address once per socket type.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        std::string service = std::to_string(port);
        int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        if (rc != 0) {
            // EAI_SYSTEM means the cause is in errno. Other codes become text through
            // gai_strerror.
            if (rc == EAI_SYSTEM) return std::unexpected(qv::Error::from_errno(errno));
            return qv::fail("{}", ::gai_strerror(rc));
        }
        std::vector<IpAddress> out;
        // Addresses keep getaddrinfo's order, and other families are skipped. If every entry is
        // skipped, the result is a successful empty list.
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

}  // namespace

std::shared_ptr<HostResolver> system_host_resolver() {
    // Every caller shares this one resolver object.
    static auto resolver = std::make_shared<SystemHostResolver>();
    return resolver;
}

asio::awaitable<HostLookupOutcome> bounded_host_lookup(std::shared_ptr<HostResolver> resolver, std::string host,
                                                       std::uint16_t port, std::chrono::steady_clock::duration limit) {
    // An embedded NUL would cut the name short at c_str() in getaddrinfo. Such names, and invalid
    // UTF-8, fail here without starting a timer or a pool job.
    if (host.find('\0') != std::string::npos || !qv::utf8::is_valid(host)) {
        co_return HostLookupFailed{"host is not a valid name"};
    }
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HostLookupOutcome)>(
        [&](auto handler) {
            using Handler = decltype(handler);
            // Both the timer and the pool's answer complete on one strand, so
            // whichever comes first takes the handler and the other finds it gone.
            struct Race {
                Race(asio::any_io_executor caller, Handler h)
                    : caller(std::move(caller)),
                      strand(asio::make_strand(this->caller)),
                      timer(strand),
                      handler(std::move(h)) {}
                // Only the first call takes the handler; later calls return at once. The result is
                // posted to the caller's executor rather than run on the strand.
                void finish(HostLookupOutcome outcome) {
                    if (!handler) return;
                    auto h = std::move(*handler);
                    handler.reset();
                    asio::post(caller, [h = std::move(h), outcome = std::move(outcome)]() mutable {
                        std::move(h)(std::move(outcome));
                    });
                }
                asio::any_io_executor caller;
                asio::strand<asio::any_io_executor> strand;
                asio::steady_timer timer;
                std::optional<Handler> handler;
            };
            auto race = std::make_shared<Race>(executor, std::move(handler));
            race->timer.expires_after(limit);
            // The wait handler holds a strong reference to the race and ignores its error code.
            // When the answer cancels the timer first, this finish finds the handler gone and does
            // nothing.
            race->timer.async_wait([race](const boost::system::error_code&) { race->finish(HostLookupTimedOut{}); });
            // The pool keeps only a weak reference: once the timer has fired and
            // the race is gone, a late answer has nowhere to go and is dropped.
            std::weak_ptr<Race> weak = race;
            // The job holds its own copies of the resolver, host and port, so it does not depend
            // on the coroutine's frame.
            LookupPool::instance().submit([weak, resolver, host, port] {
                auto answer = resolver->resolve(host, port);
                HostLookupOutcome outcome = answer ? HostLookupOutcome(std::move(*answer))
                                                   : HostLookupOutcome(HostLookupFailed{answer.error().message()});
                auto race = weak.lock();
                // Once the timer handler has run and released the last strong reference, the lock
                // fails and the answer is discarded.
                if (!race) return;
                asio::post(race->strand, [race, outcome = std::move(outcome)]() mutable {
                    race->finish(std::move(outcome));
                    // Cancelling makes the pending wait complete at once, so the race is freed
                    // instead of lingering until the limit.
                    race->timer.cancel();
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace qv::network_proxy
