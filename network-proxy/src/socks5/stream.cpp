/*
 * Carries an allowed CONNECT's bytes once the success reply is out, by the form of
 * `Socks5TcpConnection`: a Direct stream is piped to the client as it is, a Mitm form goes
 * straight to the interception session, and a MitmDetectTls form first peeks at the client's bytes
 * and then either runs the session or dials the target itself and pipes. `pipe` takes both sides
 * by reference, so the streams it is given must live in the awaiting coroutine's frame until it
 * finishes. The helpers log dials and byte counts under `SOCKS5_LOG_TARGET`.
 */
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
    // Only an IP host of the IPv6 kind gets brackets, so target [2001:db8::1] port 443 reads
    // "[2001:db8::1]:443"; a name is written as sent even if it holds a colon.
    if (const auto* ip = std::get_if<IpAddress>(&target.host); ip != nullptr && !ip->is_v4()) {
        return fmt::format("[{}]:{}", ip->to_string(), target.port);
    }
    return fmt::format("{}:{}", target.host_text(), target.port);
}

// A template so the same forwarder serves a bare `tcp::socket` client and a `mitm::ClientStream`
// that may still hold peeked bytes.
template <class Client>
asio::awaitable<Result<void>> pipe(Client& client, tcp::socket& target) {
    const auto outcome = co_await pump_tunnel(client, target);
    // `first_error` is dereferenced only on this branch, so an outcome that did not end normally
    // is relied on to carry one.
    if (!outcome.ended_normally()) {
        co_return std::unexpected(error_from_asio(*outcome.first_error).context("(proxy) I/O stream forwarder"));
    }
    log::trace(SOCKS5_LOG_TARGET, "(proxy) I/O stream forwarder finished: bytes north: {}; bytes south: {}",
               outcome.bytes_north, outcome.bytes_south);
    co_return Result<void>{};
}

// The session target is always the host as text plus the port, so an IP target reaches the session
// as its dotted or unbracketed IPv6 form.
mitm::SessionInputs session_inputs(const socks5::Target& target, std::shared_ptr<const MitmState> mitm_state,
                                   NetworkMode mode, const Socks5StreamContext& context) {
    return mitm::SessionInputs{.mitm_state = std::move(mitm_state),
                               .state = context.state,
                               .target = mitm::SessionTarget{target.host_text(), target.port},
                               .mode = mode,
                               .client = context.client};
}

// MitmDetectTls without TLS: the target dialled as the client named it.
asio::awaitable<Result<tcp::socket>> dial_plain(const Socks5MitmDetectTls& form) {
    // Formatted once so the start and the established log lines show the same text.
    const std::string target = target_text(form.target);
    log::info(SOCKS5_LOG_TARGET, "SOCKS opaque upstream dial started (target={})", target);
    // Taken before the dial so `elapsed_ms` covers the whole connector call, lookup included.
    const auto started = std::chrono::steady_clock::now();
    const TargetCheckedTcpConnector connector(form.state);
    auto dialling = connector.connect(form.target.host_text(), form.target.port);
    auto upstream = co_await std::move(dialling);
    // The connector's error is passed on unchanged, without added context.
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));
    log::info(SOCKS5_LOG_TARGET, "SOCKS opaque upstream dial established (target={}, elapsed_ms={})", target,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    co_return std::move(*upstream);
}

asio::awaitable<Result<void>> run_session(mitm::ClientStream client, const Socks5MitmDetectTls& form,
                                          const Socks5StreamContext& context) {
    auto session = mitm::mitm_stream(std::move(client), session_inputs(form.target, form.mitm_state, form.mode, context));
    co_return co_await std::move(session);
}

// As on the CONNECT road: a client silent through the peek's first read has
// its target dialled, and whichever side speaks first decides; a hello that
// comes first is intercepted and the dialled connection dropped unused.
asio::awaitable<Result<void>> detect_tls(mitm::ClientStream client, const Socks5MitmDetectTls& form,
                                         const Socks5StreamContext& context) {
    auto peeking = mitm::peek_tls_prefix(std::move(client));
    auto peeked = co_await std::move(peeking);
    if (!peeked) co_return std::unexpected(std::move(peeked.error()));
    // `second` is true when the peeked prefix is a TLS hello; the client then goes to the session
    // and no plain dial is made.
    if (peeked->second) {
        auto session = run_session(std::move(peeked->first), form, context);
        co_return co_await std::move(session);
    }
    // Read before the dial: whether the client sent anything during the first read decides below
    // between piping at once and racing the two sides.
    const bool silent = mitm::client_was_silent(peeked->first);
    auto dialling = dial_plain(form);
    auto upstream = co_await std::move(dialling);
    if (!upstream) co_return std::unexpected(std::move(upstream.error()));
    // The client already sent non-TLS bytes, so there is nothing left to judge and the dialled
    // target is piped straight away.
    if (!silent) {
        auto piping = pipe(peeked->first, *upstream);
        co_return co_await std::move(piping);
    }
    // Waits on both the client and the dialled target; `second` comes back true only when a TLS
    // hello from the client arrives first.
    auto judging = mitm::peek_tls_prefix_or_target(std::move(peeked->first), *upstream);
    auto judged = co_await std::move(judging);
    if (!judged) co_return std::unexpected(std::move(judged.error()));
    if (judged->second) {
        log::debug(SOCKS5_LOG_TARGET, "SOCKS opaque upstream dial dropped: the client began TLS (target={})",
                   target_text(form.target));
        // The close's error is discarded: the dial is dropped whichever way the close goes.
        boost::system::error_code ignored;
        upstream->close(ignored);
        auto session = run_session(std::move(judged->first), form, context);
        co_return co_await std::move(session);
    }
    auto piping = pipe(judged->first, *upstream);
    co_return co_await std::move(piping);
}

}  // namespace

std::string socks5_target_text(const Socks5TcpConnection& connection) {
    // A Direct stream has no `Target`, so its text is the peer address of the dialled socket; a
    // socket that cannot report one, such as a closed one, gives "<unknown>".
    if (const auto* direct = std::get_if<Socks5Direct>(&connection)) {
        boost::system::error_code ec;
        const auto peer = direct->stream.remote_endpoint(ec);
        if (ec) return "<unknown>";
        return socks5_client_text(peer);
    }
    if (const auto* mitm = std::get_if<Socks5Mitm>(&connection)) return target_text(mitm->target);
    // Any form that is neither Direct nor Mitm is taken as MitmDetectTls.
    return target_text(std::get<Socks5MitmDetectTls>(connection).target);
}

asio::awaitable<Result<void>> proxy_socks5_tcp(tcp::socket client, Socks5TcpConnection connection,
                                               Socks5StreamContext context) {
    // Each step is made first and awaited after: GCC 12 mishandles
    // temporaries inside a co_await expression.
    if (auto* direct = std::get_if<Socks5Direct>(&connection)) {
        // `client` and `direct->stream` stay in this frame, which outlives the awaited pipe that
        // borrows them.
        auto piping = pipe(client, direct->stream);
        co_return co_await std::move(piping);
    }
    if (auto* mitm = std::get_if<Socks5Mitm>(&connection)) {
        auto session = mitm::mitm_stream(mitm::ClientStream(std::move(client)),
                                         session_inputs(mitm->target, mitm->mitm_state, mitm->mode, context));
        co_return co_await std::move(session);
    }
    // Every form that reached here is MitmDetectTls; the client socket is moved into a
    // `ClientStream` so the peek can keep the bytes it reads.
    auto detecting = detect_tls(mitm::ClientStream(std::move(client)), std::get<Socks5MitmDetectTls>(connection),
                                context);
    co_return co_await std::move(detecting);
}

}  // namespace qv::network_proxy
