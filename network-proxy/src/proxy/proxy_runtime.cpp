#include "network_proxy/proxy_runtime.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>

namespace qv::network_proxy {

namespace asio = boost::asio;

struct ProxyRuntime::Core {
    // Held while a handle registers work and while shutdown destroys the
    // context, so nothing lands on a context that is being torn down.
    std::mutex mutex;
    std::optional<asio::io_context> context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<bool> stopped{false};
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
    if (core_->stopped.load() || !core_->context) return fail("proxy runtime is shut down");
    return start(core_->context->get_executor());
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
    core_->context.emplace(static_cast<int>(threads));
    core_->work.emplace(core_->context->get_executor());
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([core = core_] {
            current_runtime = core;
            core->context->run();
            current_runtime.reset();
        });
    }
}

ProxyRuntime::~ProxyRuntime() { shutdown(); }

asio::any_io_executor ProxyRuntime::executor() const { return core_->context->get_executor(); }

void ProxyRuntime::shutdown() {
    if (core_->stopped.exchange(true)) return;
    core_->work.reset();
    core_->context->stop();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    // Destroying the context destroys the frames of the tasks it still holds,
    // which closes their sockets: a listener of a stopped runtime must not
    // keep accepting connections into its backlog that nobody serves.
    std::lock_guard lock(core_->mutex);
    core_->context.reset();
}

Result<ProxyRuntime::Handle> ProxyRuntime::current() {
    auto core = std::static_pointer_cast<Core>(current_runtime.lock());
    if (!core) return fail("no proxy runtime is running on this thread");
    if (core->stopped.load()) return fail("the proxy runtime of this thread is shut down");
    return Handle(std::move(core));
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
