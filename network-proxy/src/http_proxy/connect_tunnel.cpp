#include <array>
#include <chrono>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "credential_broker/base64.hpp"
#include "http_proxy/answers.hpp"
#include "http_proxy/roads.hpp"
#include "mitm/session.hpp"
#include "network_proxy/connect_policy.hpp"
#include "network_proxy/policy.hpp"
#include "network_proxy/socket_util.hpp"
#include "tunnel_pump.hpp"

#include "await_tuple.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy::http_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// An upstream proxy's answer to our CONNECT must fit in this.
constexpr std::size_t UPSTREAM_CONNECT_HEAD_LIMIT = 64 * 1024;

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Opens a tunnel through an upstream HTTP proxy: CONNECT, then a 2xx answer.
// Bytes the proxy sent after its answer's head are the target's first bytes.
asio::awaitable<Result<tcp::socket>> dial_through_proxy(const TargetCheckedTcpConnector& connector,
                                                        const ProxyAddress& proxy, const std::string& target,
                                                        std::string& target_first_bytes) {
    if (proxy.is_tls()) co_return fail("upstream proxy over TLS is not supported for tunnels");
    auto socket = co_await connector.connect_upstream_proxy(proxy);
    if (!socket) co_return std::unexpected(std::move(socket.error()).context("tcp connector: connect to proxy"));
    std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
    if (proxy.credentials) {
        request += fmt::format("Proxy-Authorization: Basic {}\r\n",
                               base64::encode(proxy.credentials->user + ":" + proxy.credentials->password));
    }
    request += "\r\n";
    auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(request), use_tuple);
    if (write_ec) co_return std::unexpected(error_from_asio(write_ec).context("send CONNECT to upstream proxy"));
    std::string head;
    auto [read_ec, head_size] = co_await asio::async_read_until(
        *socket, asio::dynamic_buffer(head, UPSTREAM_CONNECT_HEAD_LIMIT), "\r\n\r\n", use_tuple);
    if (read_ec) co_return std::unexpected(error_from_asio(read_ec).context("read upstream proxy CONNECT answer"));
    // "HTTP/1.x 2xx ..."
    if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ' || head[9] != '2') {
        // The proxy's status line is outside text: whatever it holds, the
        // error that names it stays printable.
        const auto line_end = head.find("\r\n");
        co_return fail("upstream proxy refused CONNECT: {}",
                       log::printable(std::string_view(head).substr(0, std::min<std::size_t>(line_end, 200))));
    }
    target_first_bytes = head.substr(head_size);
    co_return std::move(*socket);
}

// The target's end of a forward tunnel, once dialled.
struct DialledTarget {
    tcp::socket socket;
    // What an upstream proxy passed on after its answer: the target's first
    // bytes, sent before the client said anything.
    std::string first_bytes;
};

// Chooses the route and dials the target, directly or through an upstream
// proxy from the proxy's own environment, logging each step.
asio::awaitable<Result<DialledTarget>> dial_connect_target(const ConnectTunnelContext& tunnel,
                                                          const NetworkProxyState& state) {
    auto allowed = co_await state.allow_upstream_proxy();
    if (!allowed) {
        log::error(HTTP_PROXY_LOG_TARGET, "failed to read upstream proxy setting: {}", allowed.error().message());
    }
    const auto proxy = allowed.value_or(false) ? proxy_for_connect(tunnel.target.host) : std::nullopt;
    if (proxy) {
        log::info(HTTP_PROXY_LOG_TARGET,
                  "CONNECT route selected (host={}, port={}, route=upstream_proxy, proxy={})", tunnel.target.host,
                  tunnel.port, proxy->host_port());
    } else {
        log::info(HTTP_PROXY_LOG_TARGET, "CONNECT route selected (host={}, port={}, route=direct)",
                  tunnel.target.host, tunnel.port);
    }

    const std::string target = tunnel.target_text();
    log::info(HTTP_PROXY_LOG_TARGET, "CONNECT upstream dial started (target={})", target);
    const auto dial_start = std::chrono::steady_clock::now();
    const TargetCheckedTcpConnector connector(state);
    std::string target_first_bytes;
    // Not a conditional expression: GCC 12 miscompiles co_await inside one.
    Result<tcp::socket> upstream = std::unexpected(Error("not dialled"));
    if (proxy) {
        upstream = co_await dial_through_proxy(connector, *proxy, target, target_first_bytes);
    } else {
        upstream = co_await connector.connect(tunnel.target.host, tunnel.port);
    }
    if (!upstream) {
        log::warn(HTTP_PROXY_LOG_TARGET, "CONNECT upstream dial failed (target={}, elapsed_ms={})", target,
                  elapsed_ms(dial_start));
        co_return std::unexpected(std::move(upstream.error()).context(fmt::format("establish CONNECT tunnel to {}", target)));
    }
    log::info(HTTP_PROXY_LOG_TARGET, "CONNECT upstream dial established (target={}, elapsed_ms={})", target,
              elapsed_ms(dial_start));
    co_return DialledTarget{std::move(*upstream), std::move(target_first_bytes)};
}

// `client` carries what the client sent before the tunnel existed (and what a
// TLS peek read) as its replay: the target receives it first, in order.
asio::awaitable<Result<void>> forward_to_target(mitm::ClientStream& client, DialledTarget& upstream,
                                                const ConnectTunnelContext& tunnel) {
    const std::string target = tunnel.target_text();
    log::info(HTTP_PROXY_LOG_TARGET, "CONNECT tunnel forwarding started (target={})", target);
    const auto forward_start = std::chrono::steady_clock::now();
    std::optional<error_code> first_error;
    if (!upstream.first_bytes.empty()) {
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(upstream.first_bytes), use_tuple);
        if (ec) first_error = ec;
    }
    if (!first_error) {
        const auto outcome = co_await pump_tunnel(client, upstream.socket);
        first_error = outcome.first_error;
    }
    if (first_error && !is_normal_tunnel_end(*first_error)) {
        log::warn(HTTP_PROXY_LOG_TARGET, "CONNECT tunnel forwarding failed (target={}, elapsed_ms={})", target,
                  elapsed_ms(forward_start));
        co_return std::unexpected(error_from_asio(*first_error).context(fmt::format("forward CONNECT tunnel to {}", target)));
    }
    log::info(HTTP_PROXY_LOG_TARGET, "CONNECT tunnel forwarding completed (target={}, elapsed_ms={})", target,
              elapsed_ms(forward_start));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> forward_connect_tunnel(mitm::ClientStream& client, const ConnectTunnelContext& tunnel,
                                                     const NetworkProxyState& state) {
    auto upstream = co_await dial_connect_target(tunnel, state);
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));
    co_return co_await forward_to_target(client, *upstream, tunnel);
}

asio::awaitable<Result<void>> mitm_connect_tunnel(mitm::ClientStream client, const ConnectTunnelContext& tunnel,
                                                  const NetworkProxyState& state) {
    // The target host written as text: an IPv6 address without brackets.
    const std::string host = normalize_host(tunnel.target.host);
    if (!tunnel.mitm_state) co_return fail("cannot enable MITM without state (host={}, port={})", host, tunnel.port);
    log::info(HTTP_PROXY_LOG_TARGET, "CONNECT MITM enabled (host={}, port={}, mode={})", host, tunnel.port,
              tunnel.mode);
    mitm::SessionInputs inputs;
    inputs.mitm_state = tunnel.mitm_state;
    inputs.state = state;
    inputs.target = mitm::SessionTarget{tunnel.target.host, tunnel.port};
    inputs.mode = tunnel.mode;
    error_code ec;
    if (auto peer = client.socket().remote_endpoint(ec); !ec) inputs.client = peer;
    auto session = co_await mitm::mitm_stream(std::move(client), std::move(inputs));
    if (!session) co_return fail("MITM tunnel error: {}", session.error().message());
    co_return Result<void>{};
}

// A client that stays silent through the peek's first read may wait for the
// server to speak first, or may only be slow to send its hello: the target is
// dialled then, and whichever side speaks first decides. A hello that comes
// first is intercepted and the dialled connection dropped unused, so a slow
// TLS client never reaches its target past the interception; a target that
// speaks first is forwarded as any other.
asio::awaitable<Result<void>> detect_tls_tunnel(mitm::ClientStream client, const ConnectTunnelContext& tunnel,
                                                const NetworkProxyState& state) {
    // Each step is made first and awaited after: GCC 12 mishandles
    // temporaries inside a co_await expression.
    auto peeking = mitm::peek_tls_prefix(std::move(client));
    auto peeked = co_await std::move(peeking);
    if (!peeked) co_return fail("detect TLS: {}", peeked.error().full_chain());
    if (peeked->second) {
        auto session = mitm_connect_tunnel(std::move(peeked->first), tunnel, state);
        co_return co_await std::move(session);
    }
    if (!mitm::client_was_silent(peeked->first)) {
        auto forwarding = forward_connect_tunnel(peeked->first, tunnel, state);
        co_return co_await std::move(forwarding);
    }

    auto dialling = dial_connect_target(tunnel, state);
    auto upstream = co_await std::move(dialling);
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));
    if (!upstream->first_bytes.empty()) {
        auto forwarding = forward_to_target(peeked->first, *upstream, tunnel);
        co_return co_await std::move(forwarding);
    }
    auto judging = mitm::peek_tls_prefix_or_target(std::move(peeked->first), upstream->socket);
    auto judged = co_await std::move(judging);
    if (!judged) co_return fail("detect TLS: {}", judged.error().full_chain());
    if (judged->second) {
        log::debug(HTTP_PROXY_LOG_TARGET, "CONNECT upstream dial dropped: the client began TLS (target={})",
                   tunnel.target_text());
        error_code ignored;
        upstream->socket.close(ignored);
        auto session = mitm_connect_tunnel(std::move(judged->first), tunnel, state);
        co_return co_await std::move(session);
    }
    auto forwarding = forward_to_target(judged->first, *upstream, tunnel);
    co_return co_await std::move(forwarding);
}

}  // namespace

asio::awaitable<void> http_connect_proxy(tcp::socket socket, std::string early_bytes, ConnectTunnelContext tunnel,
                                         NetworkProxyState state) {
    mitm::ClientStream client(std::move(socket), std::move(early_bytes));
    Result<void> result;
    switch (tunnel.mitm_mode) {
        case ConnectMitmMode::Disabled:
            result = co_await forward_connect_tunnel(client, tunnel, state);
            break;
        case ConnectMitmMode::Enabled:
            result = co_await mitm_connect_tunnel(std::move(client), tunnel, state);
            break;
        case ConnectMitmMode::DetectTls:
            result = co_await detect_tls_tunnel(std::move(client), tunnel, state);
            break;
    }
    if (!result) log::warn(HTTP_PROXY_LOG_TARGET, "CONNECT tunnel error: {}", result.error().full_chain());
}

}  // namespace qv::network_proxy::http_proxy
