/*
 * Records, once and across all copies, how long an HTTP request ran: copies of
 * NetworkRequestDisconnect share one mutex-guarded cell, and HttpRequestGuard's destructor sets it
 * from its start time.
 */
#include "network_proxy/request_disconnect.hpp"

#include <mutex>

namespace qv::network_proxy {

struct NetworkRequestDisconnect::Cell {
    mutable std::mutex mutex;
    std::optional<std::chrono::nanoseconds> value;
};

NetworkRequestDisconnect::NetworkRequestDisconnect() : cell_(std::make_shared<Cell>()) {}

bool NetworkRequestDisconnect::set(std::chrono::nanoseconds elapsed) const {
    std::lock_guard lock(cell_->mutex);
    // The first value wins; later calls leave it and return false.
    if (cell_->value) return false;
    cell_->value = elapsed;
    return true;
}

std::optional<std::chrono::nanoseconds> NetworkRequestDisconnect::get() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->value;
}

HttpRequestGuard::~HttpRequestGuard() {
    // A guard with no start time records nothing.
    if (!start_) return;
    auto now = std::chrono::steady_clock::now();
    // A clock reading not past the start records zero rather than a negative duration.
    auto elapsed = now > *start_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start_)
                                 : std::chrono::nanoseconds::zero();
    cell_.set(elapsed);
}

}  // namespace qv::network_proxy
