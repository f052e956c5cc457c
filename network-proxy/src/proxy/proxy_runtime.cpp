#include "network_proxy/proxy_runtime.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>

#include "base/log.hpp"
#include "exception_text.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;

namespace {

// An io_context whose services can be shut down apart from its destruction,
// so that every context of a runtime is shut down before any is destroyed: a
// task frame on one context may hold objects of another.
class WorkerContext : public asio::io_context {
public:
    // One thread runs it: the scheduler takes its single-threaded paths.
    WorkerContext() : asio::io_context(1) {}
    using asio::io_context::shutdown;
};

// Runs `context` until it is stopped. A handler that throws (a completion
// inside an operation, where no task of a connection can catch) loses its
// own work only: the frames it held are destroyed, which closes that
// connection's sockets, and the worker goes on with the rest.
void run_worker(asio::io_context& context) {
    // The log's thread-local state registers its destructor on first use,
    // which takes memory, and glibc ends the process when it cannot: used
    // now, while the worker starts, rather than first by a line written when
    // memory has run short.
    (void)log::enabled(log::Level::Error, RUNTIME_LOG_TARGET);
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            // The line needs memory, which may be what ran out; the worker
            // goes on without it rather than end the process.
            try {
                log::warn(RUNTIME_LOG_TARGET, "proxy worker dropped a failed task (error={})",
                          exception_text(std::current_exception()));
            } catch (...) {
            }
        }
    }
}

}  // namespace

struct ProxyRuntime::Core {
    // Held while a handle registers work and while shutdown destroys the
    // contexts, so nothing lands on a context that is being torn down.
    std::mutex mutex;
    // One per worker thread; the first also takes the listeners.
    std::vector<std::unique_ptr<WorkerContext>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<bool> stopped{false};
    // Where the next accepted connection goes.
    std::atomic<std::size_t> next_context{0};

    bool owns(const asio::execution_context& context) const {
        for (const auto& owned : contexts) {
            if (owned.get() == &context) return true;
        }
        return false;
    }
};

struct ProxyRuntime::TaskMark::State {
    std::atomic<bool> ended{false};
    std::weak_ptr<Core> runtime;
};

namespace {

// The runtime of this thread: set for a worker's whole life, or by Enter.
thread_local std::weak_ptr<void> current_runtime;

}  // namespace

Result<void> ProxyRuntime::Handle::with_executor(
    const std::function<Result<void>(const asio::any_io_executor&)>& start) const {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped.load() || core_->contexts.empty()) return fail("proxy runtime is shut down");
    return start(core_->contexts.front()->get_executor());
}

bool ProxyRuntime::Handle::running() const { return !core_->stopped.load(); }

bool ProxyRuntime::TaskMark::ended() const {
    if (!state_ || state_->ended.load()) return true;
    auto runtime = state_->runtime.lock();
    return !runtime || runtime->stopped.load();
}

ProxyRuntime::Enter::Enter(const Handle& handle) {
    previous_ = std::static_pointer_cast<Core>(current_runtime.lock());
    current_runtime = handle.core_;
}

ProxyRuntime::Enter::~Enter() { current_runtime = previous_; }

ProxyRuntime::ProxyRuntime(unsigned threads) : core_(std::make_shared<Core>()) {
    if (threads == 0) threads = 1;
    core_->contexts.reserve(threads);
    core_->work.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        core_->contexts.push_back(std::make_unique<WorkerContext>());
        core_->work.push_back(asio::make_work_guard(*core_->contexts.back()));
    }
    workers_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) {
            workers_.emplace_back([core = core_, context = core_->contexts[i].get()] {
                current_runtime = core;
                run_worker(*context);
                current_runtime.reset();
            });
        }
    } catch (const std::system_error& e) {
        // The system gave fewer threads than asked (a pids or thread limit,
        // no address space for a stack): the workers already running are
        // stopped and joined, since a joinable thread must not be destroyed.
        const auto started = workers_.size();
        shutdown();
        throw std::system_error(e.code(), fmt::format("proxy worker {} of {}", started + 1, threads));
    } catch (...) {
        shutdown();
        throw;
    }
}

ProxyRuntime::~ProxyRuntime() { shutdown(); }

asio::any_io_executor ProxyRuntime::executor() const { return core_->contexts.front()->get_executor(); }

void ProxyRuntime::shutdown() {
    if (core_->stopped.exchange(true)) return;
    core_->work.clear();
    for (auto& context : core_->contexts) context->stop();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    // Destroying the contexts destroys the frames of the tasks they still
    // hold, which closes their sockets: a listener of a stopped runtime must
    // not keep accepting connections into its backlog that nobody serves.
    // Every context is shut down before any is destroyed, since a frame on
    // one may hold sockets of another.
    std::lock_guard lock(core_->mutex);
    for (auto& context : core_->contexts) context->shutdown();
    core_->contexts.clear();
}

Result<ProxyRuntime::Handle> ProxyRuntime::current() {
    auto core = std::static_pointer_cast<Core>(current_runtime.lock());
    if (!core) return fail("no proxy runtime is running on this thread");
    if (core->stopped.load()) return fail("the proxy runtime of this thread is shut down");
    return Handle(std::move(core));
}

asio::any_io_executor ProxyRuntime::connection_executor(const asio::any_io_executor& accepting) {
    auto core = std::static_pointer_cast<Core>(current_runtime.lock());
    if (!core || core->stopped.load()) return accepting;
    auto& context = asio::query(accepting, asio::execution::context);
    if (!core->owns(context)) return accepting;
    const auto index = core->next_context.fetch_add(1, std::memory_order_relaxed) % core->contexts.size();
    return core->contexts[index]->get_executor();
}

std::pair<ProxyRuntime::TaskMark, std::shared_ptr<void>> ProxyRuntime::task_guard(const Handle& handle) {
    TaskMark mark;
    mark.state_ = std::make_shared<TaskMark::State>();
    mark.state_->runtime = handle.core_;
    struct EndOnRelease {
        explicit EndOnRelease(std::shared_ptr<TaskMark::State> s) : state(std::move(s)) {}
        EndOnRelease(const EndOnRelease&) = delete;
        ~EndOnRelease() { state->ended.store(true); }
        std::shared_ptr<TaskMark::State> state;
    };
    return {mark, std::make_shared<EndOnRelease>(mark.state_)};
}

}  // namespace qv::network_proxy
