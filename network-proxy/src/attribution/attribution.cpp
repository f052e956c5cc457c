#include "network_proxy/attribution.hpp"

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network_proxy/socket_util.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<std::optional<std::string>>> read_attribution_token(tcp::socket& socket) {
    constexpr auto use = asio::as_tuple(asio::use_awaitable);
    std::uint8_t first = 0;
    auto [peek_ec, peeked] = co_await socket.async_receive(asio::buffer(&first, 1), MSG_PEEK, use);
    if (peek_ec == asio::error::eof || (!peek_ec && peeked == 0)) {
        co_return std::unexpected(Error::io(IoErrorKind::UnexpectedEof, "empty proxy connection"));
    }
    if (peek_ec) co_return std::unexpected(error_from_asio(peek_ec));
    if (first != 0x00) co_return std::optional<std::string>{};

    // The deadline covers the rest of the frame. Its handler runs on the
    // socket's executor (the connection's strand), so it cannot interleave
    // with a read's completion: a read that completed first counts.
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer deadline(socket.get_executor(), ATTRIBUTION_FRAME_TIMEOUT);
    deadline.async_wait([&socket, timed_out](const boost::system::error_code& ec) {
        if (ec) return;
        *timed_out = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    struct CancelDeadline {
        asio::steady_timer& timer;
        ~CancelDeadline() { timer.cancel(); }
    } cancel_deadline{deadline};

    AttributionFrameDecoder decoder;
    std::array<std::uint8_t, ATTRIBUTION_TOKEN_MAX> storage{};
    while (const std::size_t wanted = decoder.wanted()) {
        if (*timed_out) {
            co_return std::unexpected(Error::io(IoErrorKind::TimedOut, "network proxy attribution frame timed out"));
        }
        auto [ec, read] = co_await asio::async_read(socket, asio::buffer(storage.data(), wanted), use);
        if (ec) {
            if (*timed_out && ec == asio::error::operation_aborted) {
                co_return std::unexpected(
                    Error::io(IoErrorKind::TimedOut, "network proxy attribution frame timed out"));
            }
            if (ec == asio::error::eof) co_return std::unexpected(decoder.early_end());
            co_return std::unexpected(error_from_asio(ec));
        }
        if (auto fed = decoder.feed(std::span<const std::uint8_t>(storage.data(), read)); !fed) {
            co_return std::unexpected(std::move(fed.error()));
        }
    }
    co_return std::optional<std::string>(decoder.take_token());
}

asio::awaitable<Result<NetworkProxyState>> BindConnectionAttribution::attribute(tcp::socket& socket) const {
    auto close = [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    };
    auto token = co_await read_attribution_token(socket);
    if (!token) {
        close();
        co_return std::unexpected(std::move(token.error()));
    }
    std::optional<NetworkProxyState> state;
    if (!*token) {
        state.emplace(base_state_);
    } else {
        state = base_state_.for_execution_token(**token);
        token->reset();  // the token is kept nowhere once looked up
        if (!state) {
            close();
            co_return std::unexpected(
                Error::io(IoErrorKind::PermissionDenied, "unknown network proxy attribution token"));
        }
    }
    if (expected_environment_id_ && state->environment_id() && *expected_environment_id_ != *state->environment_id()) {
        close();
        co_return std::unexpected(
            Error::io(IoErrorKind::PermissionDenied, "network proxy attribution environment mismatch"));
    }
    co_return std::move(*state);
}

}  // namespace qv::network_proxy
