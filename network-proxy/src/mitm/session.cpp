#include "mitm/session.hpp"

#include <openssl/ssl.h>

#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "http_proxy/headers.hpp"
#include "mitm/inner_server.hpp"
#include "network_proxy/mitm.hpp"
#include "network_proxy/policy.hpp"
#include "network_proxy/socket_util.hpp"

#include "await_tuple.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy::mitm {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A client that has not finished its TLS handshake by then is dropped: an
// unbounded handshake would let a silent client hold its connection, and the
// leaf issued for it, forever.
constexpr std::chrono::seconds TLS_HANDSHAKE_LIMIT{10};
constexpr std::string_view SERVE_ERROR_PREFIX = "MITM serve error: ";

// The request filter: what one hop says to the next never reaches the
// origin, nor do client-address claims that the origin might trust.
void remove_intercepted_request_headers(http::fields& fields) {
    http_proxy::remove_connection_named_headers(fields);
    for (std::string_view name :
         {"keep-alive", "proxy-connection", "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade",
          "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto", "forwarded", "via", "cf-connecting-ip",
          "x-real-ip", "x-client-ip", "client-ip", "true-client-ip"}) {
        fields.erase(name);
    }
}

// The service every inner server runs: request filter, pipeline, response
// filter.
asio::awaitable<MitmResponse> serve_intercepted_request(MitmRequest request,
                                                        std::shared_ptr<const MitmRequestContext> context) {
    // Framing is judged on the fields as received: once the filter has removed
    // Transfer-Encoding, a request that carried it beside a Content-Length
    // would look well framed. The pipeline answers that one 400 and closes.
    if (!check_request_framing(request.head)) {
        co_return co_await handle_mitm_request(std::move(request), std::move(context));
    }
    remove_intercepted_request_headers(request.head);
    MitmResponse response = co_await handle_mitm_request(std::move(request), std::move(context));
    http_proxy::remove_hop_by_hop_response_headers(response.head);
    co_return response;
}

Error serve_error(const Error& error) {
    if (error.message().starts_with(SERVE_ERROR_PREFIX)) return Error(error.message());
    return Error(fmt::format("{}{}", SERVE_ERROR_PREFIX, error.message()));
}

std::string_view selected_alpn(SSL* ssl) {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &data, &length);
    return data == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(data), length);
}

}  // namespace

ClientStream::ClientStream(boost::asio::ip::tcp::socket socket, std::string replay)
    : stream_(std::move(socket)), replay_(std::move(replay)) {}

std::size_t ClientStream::replay_size() const noexcept {
    return (peeked_.size() - peeked_at_) + (replay_.size() - replay_at_);
}

bool could_begin_tls_record(const std::uint8_t* prefix, std::size_t n) {
    if (n == 0 || prefix[0] != 0x16) return false;
    if (n >= 2 && prefix[1] != 0x03) return false;
    if (n >= 3 && prefix[2] >= 0x05) return false;
    return true;
}

template <typename OtherOperation>
asio::awaitable<Result<std::pair<ClientStream, bool>>> ClientStream::peek_racing(ClientStream stream,
                                                                                OtherOperation other) {
    auto& buffer = stream.peeked_;
    buffer.fill(0);
    std::size_t n = 0;
    auto [order, read_ec, read, other_ec] =
        co_await asio::experimental::make_parallel_group(stream.async_read_some(asio::buffer(buffer), asio::deferred),
                                                         std::move(other))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)other_ec;
    // Bytes that the read delivered count even when the other operation
    // ended in the same instant: dropping them would lose them.
    const bool other_first = order[0] == 1 && read_ec == asio::error::operation_aborted;
    if (read > 0) {
        n = read;
    } else if (read_ec == asio::error::eof) {
        stream.peer_closed_ = true;
    } else if (read_ec && !other_first) {
        co_return std::unexpected(error_from_asio(read_ec).context("read TLS prefix"));
    }
    auto finishing = finish_tls_peek(std::move(stream), n);
    co_return co_await std::move(finishing);
}

asio::awaitable<Result<std::pair<ClientStream, bool>>> peek_tls_prefix(ClientStream stream) {
    // Only the first read is bounded: a client that waits for the server to
    // speak first is handed on after the limit with nothing read.
    asio::steady_timer timer(stream.get_executor(), TLS_PEEK_FIRST_READ_LIMIT);
    // Made first and awaited after: GCC 12 mishandles temporaries inside a
    // co_await expression.
    auto peeking = ClientStream::peek_racing(std::move(stream), timer.async_wait(asio::deferred));
    co_return co_await std::move(peeking);
}

asio::awaitable<Result<std::pair<ClientStream, bool>>> peek_tls_prefix_or_target(ClientStream stream,
                                                                                 tcp::socket& target) {
    // The target's bytes, once it speaks, wait in its socket for the
    // forwarding: only readiness is awaited.
    auto peeking = ClientStream::peek_racing(std::move(stream), target.async_wait(tcp::socket::wait_read, asio::deferred));
    co_return co_await std::move(peeking);
}

asio::awaitable<Result<std::pair<ClientStream, bool>>> ClientStream::finish_tls_peek(ClientStream stream,
                                                                                    std::size_t n) {
    auto& buffer = stream.peeked_;
    while (n >= 1 && n < buffer.size() && could_begin_tls_record(buffer.data(), n)) {
        auto [ec, read] = co_await stream.async_read_some(asio::buffer(buffer.data() + n, buffer.size() - n), use_tuple);
        if (read == 0) {
            if (ec && ec != asio::error::eof) co_return std::unexpected(error_from_asio(ec).context("read TLS prefix"));
            stream.peer_closed_ = true;
            break;
        }
        n += read;
    }
    const bool tls = n == buffer.size() && could_begin_tls_record(buffer.data(), n);
    // What was read moves to the end of the buffer and is replayed from there.
    std::memmove(buffer.data() + (buffer.size() - n), buffer.data(), n);
    stream.peeked_at_ = static_cast<std::uint8_t>(buffer.size() - n);
    co_return std::pair<ClientStream, bool>{std::move(stream), tls};
}

asio::awaitable<error_code> wait_for_first_bytes(ClientStream& stream) {
    if (stream.replay_size() != 0) co_return error_code{};
    if (stream.peer_closed_) co_return error_code(asio::error::eof);
    auto& buffer = stream.peeked_;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    if (n == 0) {
        if (!ec || ec == asio::error::eof) stream.peer_closed_ = true;
        co_return ec ? ec : error_code(asio::error::eof);
    }
    std::memmove(buffer.data() + (buffer.size() - n), buffer.data(), n);
    stream.peeked_at_ = static_cast<std::uint8_t>(buffer.size() - n);
    co_return error_code{};
}

asio::awaitable<Result<void>> mitm_stream(ClientStream stream, SessionInputs inputs) {
    if (!inputs.mitm_state) co_return fail("missing MITM state");
    if (!inputs.state) co_return fail("missing app state");
    if (!inputs.target) co_return fail("missing proxy target");
    const std::shared_ptr<const MitmState>& mitm = inputs.mitm_state;
    const NetworkProxyState& state = *inputs.state;
    std::string host = normalize_host(inputs.target->host);

    // Nothing large of the session (the leaf and its key, the TLS state and
    // its buffers, the upstream client) is made before the client's hello
    // begins to arrive: a tunnel that waits costs about what a waiting
    // request head costs, however many of them are held open. The handshake
    // limit runs from here, so a client that never speaks is still dropped.
    stream.expires_after(TLS_HANDSHAKE_LIMIT);
    if (const auto ec = co_await wait_for_first_bytes(stream); ec) {
        // A client that closed the tunnel before its first byte has left
        // (one that did not read the tunnel's answer first resets it): it
        // asked for nothing, and nothing failed.
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
            log::debug(MITM_LOG_TARGET, "MITM client left before sending anything (host={}, port={})", host,
                       inputs.target->port);
            co_return Result<void>{};
        }
        co_return std::unexpected(serve_error(error_from_asio(ec)));
    }

    // The leaf names the tunnel's target, whatever name the client's hello
    // asks for, so the certificate can only ever vouch for the host that the
    // policy decided on.
    auto settings = mitm->ca->tls_acceptor_data_for_host(host);
    if (!settings) co_return std::unexpected(std::move(settings.error()));

    UpstreamClient upstream = mitm->allow_upstream_proxy
                                  ? UpstreamClient::from_env_proxy_with_tls_root_store(state, mitm->root_store)
                                  : UpstreamClient(ProxyConfig{}, state, mitm->root_store);
    auto context = std::make_shared<const MitmRequestContext>(MitmRequestContext{
        mitm_upstream(std::move(upstream)),
        std::move(host),
        state,
        inputs.target->port,
        inputs.mode.value_or(NetworkMode::Full),
        mitm,
        inputs.client ? std::optional<std::string>(socket_address_text(*inputs.client)) : std::nullopt,
    });

    asio::ssl::stream<ClientStream> tls(std::move(stream), (*settings)->context());
    if (auto applied = (*settings)->apply(tls.native_handle()); !applied) co_return std::unexpected(serve_error(applied.error()));
    auto [handshake_ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (handshake_ec) co_return std::unexpected(serve_error(error_from_asio(handshake_ec)));
    tls.next_layer().expires_never();

    InnerHandler handler = [context](MitmRequest request) {
        return serve_intercepted_request(std::move(request), context);
    };
    Result<void> served;
    if (selected_alpn(tls.native_handle()) == "h2") {
        served = co_await serve_http2(tls, std::move(handler));
    } else {
        served = co_await serve_http1(tls, std::move(handler));
    }
    if (!served) co_return std::unexpected(serve_error(served.error()));
    co_return Result<void>{};
}

}  // namespace qv::network_proxy::mitm
