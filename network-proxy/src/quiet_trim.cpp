#include "quiet_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/post.hpp>

namespace qv::network_proxy {

namespace asio = boost::asio;

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

std::shared_ptr<QuietTrim> QuietTrim::make(const asio::any_io_executor& executor,
                                           std::chrono::steady_clock::duration quiet, std::function<void()> trim) {
    return std::shared_ptr<QuietTrim>(new QuietTrim(executor, quiet, trim ? std::move(trim) : release_free_memory));
}

QuietTrim::QuietTrim(const asio::any_io_executor& executor, std::chrono::steady_clock::duration quiet,
                     std::function<void()> trim)
    : quiet_(quiet), trim_(std::move(trim)), strand_(asio::make_strand(executor)), timer_(strand_) {}

void QuietTrim::closed() noexcept {
    if (live_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Called from destructors. The trim only gives memory back: a quiet
    // period that cannot be started for want of memory is skipped, and the
    // next connection to end starts one.
    try {
        asio::post(strand_, [self = shared_from_this()] { self->arm(); });
    } catch (...) {
    }
}

void QuietTrim::arm() {
    // Setting the expiry cancels a wait already pending; only the newest
    // quiet period can end in a trim.
    timer_.expires_after(quiet_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && self->live_.load(std::memory_order_acquire) == 0) self->trim_();
    });
}

}  // namespace qv::network_proxy
