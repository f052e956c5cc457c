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

asio::awaitable<Result<std::optional<std::string>>> read_attribution_token(
    tcp::socket& socket, std::chrono::steady_clock::duration frame_timeout) {
    constexpr auto use = asio::as_tuple(asio::use_awaitable);
    std::uint8_t first = 0;
    auto [peek_ec, peeked] = co_await socket.async_receive(asio::buffer(&first, 1), MSG_PEEK, use);
    if (peek_ec == asio::error::eof || (!peek_ec && peeked == 0)) {
        co_return std::unexpected(Error::io(IoErrorKind::UnexpectedEof, "empty proxy connection"));
    }
    if (peek_ec) co_return std::unexpected(error_from_asio(peek_ec));
    if (first != 0x00) co_return std::optional<std::string>{};

    // The deadline covers the rest of the frame. Its handler may already be
    // queued when the last read completes (both became ready together), so
    // cancelling the timer on the way out cannot be relied on: the handler
    // acts only through `watch`, which the reader disarms before it returns.
    // Both run on the socket's executor, the connection's strand, so the
    // handler sees either a reader still waiting or nothing at all.
    struct FrameWatch {
        tcp::socket* socket;  // null once the reader has returned
        bool expired = false;
    };
    auto watch = std::make_shared<FrameWatch>(FrameWatch{&socket});
    asio::steady_timer deadline(socket.get_executor(), frame_timeout);
    deadline.async_wait([watch](const boost::system::error_code& ec) {
        if (ec || !watch->socket) return;
        watch->expired = true;
        boost::system::error_code ignored;
        watch->socket->cancel(ignored);
    });
    struct Disarm {
        FrameWatch& watch;
        asio::steady_timer& timer;
        ~Disarm() {
            watch.socket = nullptr;
            timer.cancel();
        }
    } disarm{*watch, deadline};
    const auto timed_out = [&watch] { return watch->expired; };

    AttributionFrameDecoder decoder;
    std::array<std::uint8_t, ATTRIBUTION_TOKEN_MAX> storage{};
    while (const std::size_t wanted = decoder.wanted()) {
        if (timed_out()) {
            co_return std::unexpected(Error::io(IoErrorKind::TimedOut, "network proxy attribution frame timed out"));
        }
        auto [ec, read] = co_await asio::async_read(socket, asio::buffer(storage.data(), wanted), use);
        if (ec) {
            if (timed_out() && ec == asio::error::operation_aborted) {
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
