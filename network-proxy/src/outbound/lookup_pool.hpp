#pragma once
// The threads that the blocking address lookups run on, apart from the lookup
// itself so that a test can refuse it threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "network_proxy/host_lookup.hpp"

namespace qv::network_proxy {

// A few detached threads that run blocking jobs, started one at a time as
// jobs find no idle thread, up to a maximum. A thread that the system will
// not give (a pids or thread limit, no address space for its stack) costs
// only the job that asked for it, and only when the pool has no thread at
// all: otherwise the job waits for one of the threads it has. Threads are
// never ended while the pool exists: a lookup that never returns must not
// hold up process exit, so they are detached, and a pool that is destroyed
// lets its idle threads go and leaves busy ones to finish their job alone.
//
// Thread-safety: submit and threads may be called from any thread.
class LookupPool {
public:
    // Starts a detached thread running `body`, or answers why it cannot.
    using ThreadStarter = std::function<Result<void>(std::function<void()> body)>;
    // std::thread, detached; a failure to create it is an error, never an
    // exception.
    static ThreadStarter detached_threads();

    explicit LookupPool(std::size_t max_threads, ThreadStarter start = detached_threads());
    ~LookupPool();
    LookupPool(const LookupPool&) = delete;
    LookupPool& operator=(const LookupPool&) = delete;

    // Queues `job`, starting a thread for it when none is idle. Fails, with
    // the job dropped unrun, when the pool has no thread and cannot start one.
    // A job that throws loses only itself.
    Result<void> submit(std::function<void()> job);
    // Threads started so far and not yet ended.
    std::size_t threads() const;

    // The pool of the process's lookups: 8 threads at most.
    static LookupPool& process_pool();

private:
    struct State;
    // A thread's life: jobs until the pool is closed and has none left.
    static void run(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

// bounded_host_lookup on `pool` instead of the process's pool.
boost::asio::awaitable<HostLookupOutcome> bounded_host_lookup_on(LookupPool& pool,
                                                                 std::shared_ptr<HostResolver> resolver,
                                                                 std::string host, std::uint16_t port,
                                                                 std::chrono::steady_clock::duration limit);

}  // namespace qv::network_proxy
