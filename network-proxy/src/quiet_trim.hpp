#pragma once
// Hands the allocator's free memory back to the system once a listener has
// gone quiet. glibc keeps what a burst of connections freed in the arena of
// each worker thread that used it, so without this a proxy that served one
// busy minute stays at its peak resident size for the rest of its life.
//
// Thread-safety: opened() and closed() may be called from any thread; the
// timer lives on a strand of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace qv::network_proxy {

// Returns the pages the allocator holds free to the system (malloc_trim where
// the C library has it; nothing elsewhere).
void release_free_memory();

class QuietTrim : public std::enable_shared_from_this<QuietTrim> {
public:
    // How long a listener must have had no live connection before the trim.
    static constexpr std::chrono::seconds DEFAULT_QUIET{5};

    // `trim` defaults to release_free_memory.
    static std::shared_ptr<QuietTrim> make(const boost::asio::any_io_executor& executor,
                                           std::chrono::steady_clock::duration quiet = DEFAULT_QUIET,
                                           std::function<void()> trim = {});

    // A connection began. Cancels nothing: a trim already waiting for the
    // quiet period finds the connection live and does not run.
    void opened() { live_.fetch_add(1, std::memory_order_relaxed); }
    // A connection ended; the last one starts the quiet period anew (unless
    // memory is short for it: the trim is then skipped).
    void closed() noexcept;

private:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    QuietTrim(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration quiet,
              std::function<void()> trim);
    void arm();

    std::atomic<long> live_{0};
    std::chrono::steady_clock::duration quiet_;
    std::function<void()> trim_;
    Strand strand_;
    boost::asio::steady_timer timer_;  // used on strand_ only
};

}  // namespace qv::network_proxy
