#pragma once
// Awaiting a task that runs on another strand.
//
// `co_spawn(strand, task, use_awaitable)` from a coroutine whose cancellation
// slot is connected forwards a cancellation by posting, to the task's strand,
// a pointer to a signal that lives in the caller's slot. When the task
// finishes before that post runs, the caller resumes, clears its slot and
// frees the signal: the post then emits on freed memory. `await_on` keeps the
// signal in a state that the caller's slot handler, every posted emit and the
// task share, emits it on the task's strand only, and only while the task has
// not finished, so a cancellation either reaches a pending task or does
// nothing.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace detail {

// Shared by the caller's slot handler, posted emits and the task. `running`
// and `signal` are touched on the task's strand only.
struct StrandCall {
    boost::asio::cancellation_signal signal;
    bool running = true;
};

template <class T>
boost::asio::awaitable<T> run_marked(std::shared_ptr<StrandCall> call, boost::asio::awaitable<T> task) {
    // Cleared on the task's strand as the task's frame goes, before its
    // completion is handed to the caller.
    struct Finished {
        StrandCall& call;
        ~Finished() { call.running = false; }
    } finished{*call};
    co_return co_await std::move(task);
}

}  // namespace detail

// A new strand on the worker that runs `executor`, for work serialised apart
// from the caller's: an HTTP/2 session beside the connection that started it.
// Made over the worker's own executor type when `executor` is an io_context's
// or a strand of one, not over the type-erased `executor`: a strand over a
// strand (over a strand) is too large for the type-erased copies made of it,
// one or more for every handler it runs, to be stored in place, so each of
// them costs a heap allocation, and each handler goes through every strand of
// the chain. The data of a large upload goes through such handlers a few
// times for every record.
inline boost::asio::any_io_executor make_own_strand(const boost::asio::any_io_executor& executor) {
    namespace asio = boost::asio;
    using Worker = asio::io_context::executor_type;
    if (const auto* worker = executor.target<Worker>()) return asio::make_strand(*worker);
    if (const auto* strand = executor.target<asio::strand<Worker>>()) {
        return asio::make_strand(strand->get_inner_executor());
    }
    return asio::make_strand(executor);
}

// Runs `task` on `strand` and answers its result (or rethrows its exception).
// A cancellation of the caller reaches the task while it runs.
template <class T, class Strand>
boost::asio::awaitable<T> await_on(Strand strand, boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    auto call = std::make_shared<detail::StrandCall>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected()) {
        // Replaced, and destroyed, when the caller resumes; what it posted
        // keeps the call alive on its own.
        slot.assign([call, strand](asio::cancellation_type type) {
            asio::post(strand, [call, type] {
                if (call->running) call->signal.emit(type);
            });
        });
    }
    co_return co_await asio::co_spawn(strand, detail::run_marked(call, std::move(task)),
                                      asio::bind_cancellation_slot(call->signal.slot(), asio::use_awaitable));
}

}  // namespace qv::network_proxy
