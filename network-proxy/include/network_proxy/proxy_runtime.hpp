#pragma once
// The asynchronous runtime that the proxy's listeners run on: a fixed set of
// worker threads, each driving an io_context of its own. Listeners run on the
// first; the connections they accept are handed round-robin to all of them,
// and a connection stays on its thread for its whole life, so the workers
// share no scheduler, reactor or lock on the way of a message. Each worker
// records its runtime in a thread-local slot, so code running on it (or on a
// thread that entered it) can name "the runtime of the calling thread", which
// is where the proxy handle starts an environment's listeners.
//
// Thread-safety: the owner (ProxyRuntime) is used from one thread; handles
// are copied freely and used from any thread.

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"

namespace qv::network_proxy {

class ProxyRuntime {
    struct Core;

public:
    // A shared reference to a runtime, obtained from its owner or from the
    // thread-local slot. It does not keep the runtime running.
    class Handle {
    public:
        // Runs `start` with the runtime's executor while the runtime cannot
        // shut down, so that whatever `start` registers or spawns lands on a
        // live io_context. Fails with "proxy runtime is shut down" when it
        // has been.
        Result<void> with_executor(const std::function<Result<void>(const boost::asio::any_io_executor&)>& start) const;
        // False once shutdown has begun.
        bool running() const;

    private:
        friend class ProxyRuntime;
        explicit Handle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::shared_ptr<Core> core_;
    };

    // A weak mark of a task spawned through a handle: ended() is true once
    // the task's frame is gone (it returned, or its runtime was shut down and
    // destroyed it) and as soon as its runtime stops running.
    class TaskMark {
    public:
        bool ended() const;

    private:
        friend class ProxyRuntime;
        struct State;
        std::shared_ptr<State> state_;
    };

    // Sets the slot of the calling thread to `handle` for the guard's scope
    // and restores the previous value afterwards.
    class Enter {
    public:
        explicit Enter(const Handle& handle);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

    private:
        std::weak_ptr<Core> previous_;
    };

    // Starts `threads` workers (at least one). Throws std::system_error when
    // the system will not give them all, with none left running.
    explicit ProxyRuntime(unsigned threads);
    // Shuts down.
    ~ProxyRuntime();
    ProxyRuntime(const ProxyRuntime&) = delete;
    ProxyRuntime& operator=(const ProxyRuntime&) = delete;

    Handle handle() const { return Handle(core_); }
    // The first worker's executor (where listeners run). Valid until shutdown.
    boost::asio::any_io_executor executor() const;

    // Stops the io_context, joins the workers and destroys every task still
    // pending (their sockets close). Idempotent. Must not be called from one
    // of the runtime's own workers.
    void shutdown();

    // The runtime of the calling thread: the one whose worker this is, or the
    // one entered with Enter. Fails when there is none or it has shut down.
    static Result<Handle> current();

    // Where a connection accepted on `accepting` is to be served: the next
    // worker of the calling thread's runtime, round-robin, when `accepting`
    // belongs to that runtime; otherwise `accepting` itself.
    static boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& accepting);

    // A mark to hand to a task frame (see task_guard) before spawning it.
    static std::pair<TaskMark, std::shared_ptr<void>> task_guard(const Handle& handle);

private:
    std::shared_ptr<Core> core_;
    std::vector<std::thread> workers_;
};

}  // namespace qv::network_proxy
