#include "socks5/stream.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "mitm/session.hpp"
#include "network_proxy/connect_policy.hpp"
#include "network_proxy/socket_util.hpp"
#include "tunnel_pump.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// "host:port", an IPv6 address in brackets.
std::string target_text(const socks5::Target& target) {
    if (const auto* ip = std::get_if<IpAddress>(&target.host); ip != nullptr && !ip->is_v4()) {
        return fmt::format("[{}]:{}", ip->to_string(), target.port);
    }
    return fmt::format("{}:{}", target.host_text(), target.port);
}

template <class Client>
asio::awaitable<Result<void>> pipe(Client& client, tcp::socket& target) {
    const auto outcome = co_await pump_tunnel(client, target);
    if (!outcome.ended_normally()) {
        co_return std::unexpected(error_from_asio(*outcome.first_error).context("(proxy) I/O stream forwarder"));
    }
    log::trace(SOCKS5_LOG_TARGET, "(proxy) I/O stream forwarder finished: bytes north: {}; bytes south: {}",
               outcome.bytes_north, outcome.bytes_south);
    co_return Result<void>{};
}

mitm::SessionInputs session_inputs(const socks5::Target& target, std::shared_ptr<const MitmState> mitm_state,
                                   NetworkMode mode, const Socks5StreamContext& context) {
    return mitm::SessionInputs{.mitm_state = std::move(mitm_state),
                               .state = context.state,
                               .target = mitm::SessionTarget{target.host_text(), target.port},
                               .mode = mode,
                               .client = context.client};
}

// MitmDetectTls without TLS: the target dialled as the client named it, then
// the pipe, the peeked bytes first.
asio::awaitable<Result<void>> dial_and_pipe(mitm::ClientStream client, const Socks5MitmDetectTls& form) {
    const std::string target = target_text(form.target);
    log::info(SOCKS5_LOG_TARGET, "SOCKS opaque upstream dial started (target={})", target);
    const auto started = std::chrono::steady_clock::now();
    const TargetCheckedTcpConnector connector(form.state);
    auto dialling = connector.connect(form.target.host_text(), form.target.port);
    auto upstream = co_await std::move(dialling);
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));
    log::info(SOCKS5_LOG_TARGET, "SOCKS opaque upstream dial established (target={}, elapsed_ms={})", target,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    auto piping = pipe(client, *upstream);
    co_return co_await std::move(piping);
}

}  // namespace

asio::awaitable<Result<void>> proxy_socks5_tcp(tcp::socket client, Socks5TcpConnection connection,
                                               Socks5StreamContext context) {
    // Each step is made first and awaited after: GCC 12 mishandles
    // temporaries inside a co_await expression.
    if (auto* direct = std::get_if<Socks5Direct>(&connection)) {
        auto piping = pipe(client, direct->stream);
        co_return co_await std::move(piping);
    }
    if (auto* mitm = std::get_if<Socks5Mitm>(&connection)) {
        auto session = mitm::mitm_stream(mitm::ClientStream(std::move(client)),
                                         session_inputs(mitm->target, mitm->mitm_state, mitm->mode, context));
        co_return co_await std::move(session);
    }
    auto& detect = std::get<Socks5MitmDetectTls>(connection);
    auto peeking = mitm::peek_tls_prefix(mitm::ClientStream(std::move(client)));
    auto peeked = co_await std::move(peeking);
    if (!peeked) co_return std::unexpected(std::move(peeked.error()));
    if (peeked->second) {
        auto session = mitm::mitm_stream(std::move(peeked->first),
                                         session_inputs(detect.target, detect.mitm_state, detect.mode, context));
        co_return co_await std::move(session);
    }
    auto plain = dial_and_pipe(std::move(peeked->first), detect);
    co_return co_await std::move(plain);
}

}  // namespace qv::network_proxy
