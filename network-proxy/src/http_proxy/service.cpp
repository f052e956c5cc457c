#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "accept_loop.hpp"
#include "base/log.hpp"
#include "http_proxy/answers.hpp"
#include "http_proxy/headers.hpp"
#include "http_proxy/http1_io.hpp"
#include "http_proxy/roads.hpp"
#include "network_proxy/attribution.hpp"
#include "network_proxy/http_proxy.hpp"
#include "network_proxy/socket_util.hpp"
#include "tls_provider/tls_provider.hpp"

#include "await_tuple.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using http_proxy::ConnectionContext;
using http_proxy::HTTP_PROXY_LOG_TARGET;

namespace {

constexpr std::size_t RELAY_BUFFER_SIZE = 64 * 1024;

using http1::ClientBodyReader;
using http1::drain_body;
using http1::is_parse_error;
using http1::RequestParser;

// Writes one of the proxy's own answers; to a HEAD request without its body,
// so that the client's framing holds. A 1.0 client that keeps the connection
// is told so.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, TextResponse response, bool keep_alive,
                                   bool head_request = false, unsigned request_version = 11) {
    response.keep_alive(keep_alive);
    if (keep_alive && request_version < 11) response.set(http::field::connection, "keep-alive");
    stream.expires_after(HTTP_HEAD_READ_TIMEOUT);
    if (head_request) {
        http::response_serializer<http::string_body> serializer(response);
        auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
        co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(stream, response, use_tuple);
    co_return !ec;
}

// Ends a connection whose client may still be sending a body the proxy did
// not read: our side ends first, then what still comes is dropped for a while.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_await http1::linger_before_close(stream);
}

// The one WARN line of a request body found malformed: the client's fault,
// whatever became of the request; the connection then closes.
void warn_malformed_body(const ConnectionContext& connection, const error_code& ec) {
    log::warn(HTTP_PROXY_LOG_TARGET, "request body malformed (client={}, error={})",
              http_proxy::client_addr(connection.peer).value_or(""), ec.message());
}

asio::awaitable<void> serve_http(tcp::socket socket, ConnectionContext connection) {
    beast::tcp_stream stream(std::move(socket));
    // Nothing reads the client while its request is forwarded; whether it
    // has left shows on its socket.
    connection.client_left = [&stream] { return peer_has_closed(stream.socket()); };
    beast::flat_buffer buffer(http1::READ_BUFFER_LIMIT);
    // The relay buffer of response bodies: one per connection, made when the
    // first upstream answer comes and left uninitialised.
    std::unique_ptr<char[]> relay;
    bool first = true;
    for (;;) {
        if (!first && http1::awaits_next_request(buffer)) {
            // Keep-alive idleness: wait for the next request's first bytes.
            stream.expires_after(HTTP_KEEP_ALIVE_IDLE_TIMEOUT);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
            if (ec) co_return;
            buffer.commit(n);
        }
        first = false;

        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(HTTP_HEADER_BLOCK_LIMIT));
        parser.body_limit(boost::none);
        stream.expires_after(HTTP_HEAD_READ_TIMEOUT);
        const error_code read_ec = co_await http1::read_request_head(stream, buffer, parser);
        if (read_ec) {
            if (is_parse_error(read_ec)) co_await write_answer(stream, http1::malformed_request_answer(read_ec), false);
            co_return;
        }
        auto& request = parser.get();
        if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) > HTTP_HEADER_FIELD_LIMIT) {
            co_await write_answer(
                stream, text_response(http::status::request_header_fields_too_large, "request header fields too large"),
                false);
            co_return;
        }
        // Framing that two parties could read two ways is refused before
        // anything is forwarded.
        if ((request.find(http::field::content_length) != request.end() &&
             request.find(http::field::transfer_encoding) != request.end()) ||
            http1::has_unframed_transfer_coding(parser)) {
            co_await write_answer(stream, text_response(http::status::bad_request, "bad request"), false);
            co_return;
        }
        const bool keep_alive = request.keep_alive();
        const unsigned version = request.version();

        if (request.method() == http::verb::connect) {
            auto outcome = co_await http_proxy::http_connect_accept(request.base(), connection);
            if (auto* refusal = std::get_if<TextResponse>(&outcome)) {
                const bool reusable = keep_alive && parser.is_done();
                if (!co_await write_answer(stream, std::move(*refusal), reusable, false, version) || !reusable) {
                    co_return;
                }
                continue;
            }
            auto tunnel = std::get<http_proxy::ConnectTunnelContext>(std::move(outcome));
            stream.expires_never();
            constexpr std::string_view accepted = "HTTP/1.1 200 OK\r\n\r\n";
            if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(accepted), use_tuple); ec) co_return;
            // The client may have sent its first tunnel bytes (a ClientHello,
            // typically) in the same write as the CONNECT head.
            const auto pending = buffer.data();
            std::string early(static_cast<const char*>(pending.data()), pending.size());
            // The head's buffer would otherwise stay with the tunnel for its
            // whole life.
            buffer.clear();
            buffer.shrink_to_fit();
            co_await http_proxy::http_connect_proxy(stream.release_socket(), std::move(early), std::move(tunnel),
                                                    connection.state);
            co_return;
        }

        const bool head_request = request.method() == http::verb::head;
        http1::ClientBodyState body_state{http1::expects_continue(request)};
        BodyReaderPtr body;
        std::optional<std::uint64_t> content_length;
        if (!parser.is_done()) {
            body = std::make_unique<ClientBodyReader<beast::tcp_stream>>(stream, buffer, parser, body_state);
            if (auto length = parser.content_length()) content_length = *length;
        }
        auto answer = co_await http_proxy::http_plain_proxy(request.base(), std::move(body), content_length,
                                                            connection);
        // A body found malformed while the road read it is the client's
        // fault, whatever the road made of its failure.
        if (body_state.malformed) {
            answer = http1::malformed_request_answer(body_state.malformed);
            warn_malformed_body(connection, body_state.malformed);
        }
        bool reusable = keep_alive;
        if (!parser.is_done()) {
            // A client waiting for "100 Continue" may never send the body,
            // and one whose body read broke off is in no known state.
            reusable = reusable && !body_state.failed &&
                       (!body_state.expects_continue || body_state.continue_sent) &&
                       co_await drain_body(stream, buffer, parser, body_state);
            // Found malformed only now, read to keep the connection.
            if (!body_state.failed && body_state.malformed) warn_malformed_body(connection, body_state.malformed);
        }
        if (auto* own = std::get_if<TextResponse>(&answer)) {
            if (!co_await write_answer(stream, std::move(*own), reusable, head_request, version)) co_return;
            if (!reusable) {
                if (!parser.is_done()) co_await linger_close(stream);
                co_return;
            }
            continue;
        }
        if (!relay) relay.reset(new char[RELAY_BUFFER_SIZE]);
        auto upstream = std::get<UpstreamResponse>(std::move(answer));
        http_proxy::remove_hop_by_hop_response_headers(upstream.head);
        reusable = reusable && !http1::needs_close_delimiting(upstream.head, std::nullopt, upstream.body != nullptr,
                                                              head_request, version);
        if (!co_await http1::write_response(stream, upstream.head, std::move(upstream.body), std::nullopt,
                                            head_request, reusable, std::span<char>(relay.get(), RELAY_BUFFER_SIZE),
                                            HTTP_PROXY_LOG_TARGET, version)) {
            co_return;
        }
        if (!reusable) {
            if (!parser.is_done()) co_await linger_close(stream);
            co_return;
        }
    }
}

struct HttpProxyService {
    BindConnectionAttribution binding;
    std::shared_ptr<NetworkPolicyDecider> policy_decider;
    std::optional<std::string> environment_id;
};

asio::awaitable<void> serve_connection(std::shared_ptr<const HttpProxyService> service, tcp::socket socket) {
    error_code ec;
    auto peer_endpoint = socket.remote_endpoint(ec);
    std::optional<tcp::endpoint> peer;
    if (!ec) peer = peer_endpoint;
    // A refused attribution closes the connection unanswered and unlogged.
    auto state = co_await service->binding.attribute(socket);
    if (!state) co_return;
    ConnectionContext connection{std::move(*state), peer, service->policy_decider, service->environment_id};
    co_await serve_http(std::move(socket), std::move(connection));
}

}  // namespace

asio::awaitable<Result<void>> run_http_proxy_with_listener(NetworkProxyState state, tcp::acceptor listener,
                                                           std::shared_ptr<NetworkPolicyDecider> policy_decider,
                                                           std::optional<std::string> environment_id) {
    error_code ec;
    const auto local = listener.local_endpoint(ec);
    if (ec) co_return std::unexpected(error_from_asio(ec).context("read HTTP proxy listener local addr"));
    log::info(HTTP_PROXY_LOG_TARGET, "HTTP proxy listening on {}",
              local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                      : fmt::format("{}:{}", local.address().to_string(), local.port()));

    // Before anything of the stack is built: every later TLS configuration
    // (the outbound client's) relies on the process-wide provider.
    tls_provider::ensure_tls_crypto_provider();
    auto service = std::make_shared<const HttpProxyService>(
        HttpProxyService{BindConnectionAttribution(std::move(state), environment_id), std::move(policy_decider),
                         environment_id});
    // Made before it is awaited: GCC 12 destroys temporaries of a co_await
    // expression twice.
    auto accepting = run_accept_loop(listener, HTTP_PROXY_LOG_TARGET, "HTTP proxy", [service](tcp::socket socket) {
        return serve_connection(service, std::move(socket));
    });
    co_await std::move(accepting);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_http_proxy_with_std_listener(NetworkProxyState state, int listener_fd,
                                                               std::shared_ptr<NetworkPolicyDecider> policy_decider,
                                                               std::optional<std::string> environment_id) {
    auto executor = co_await asio::this_coro::executor;
    auto listener = adopt_listener_fd(executor, listener_fd);
    if (!listener) {
        co_return std::unexpected(std::move(listener.error()).context("convert std listener to HTTP proxy listener"));
    }
    co_return co_await run_http_proxy_with_listener(std::move(state), std::move(*listener), std::move(policy_decider),
                                                    std::move(environment_id));
}

}  // namespace qv::network_proxy
