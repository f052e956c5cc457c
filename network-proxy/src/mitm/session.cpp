#include "mitm/session.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::mitm {

ClientStream::ClientStream(boost::asio::ip::tcp::socket socket, std::string replay)
    : socket_(std::move(socket)), replay_(std::move(replay)) {}

std::size_t ClientStream::replay_size() const noexcept {
    return (replay_.size() - replay_at_) + (peeked_.size() - peeked_at_);
}

// Placeholder until the session lands: nothing is read, nothing is TLS.
boost::asio::awaitable<Result<std::pair<ClientStream, bool>>> peek_tls_prefix(ClientStream stream) {
    co_return std::pair<ClientStream, bool>{std::move(stream), false};
}

boost::asio::awaitable<Result<void>> mitm_stream(ClientStream, SessionInputs) {
    co_return std::unexpected(Error("MITM serve error: interception not available"));
}

}  // namespace qv::network_proxy::mitm
