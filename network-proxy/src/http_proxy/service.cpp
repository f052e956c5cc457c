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
#include "http_proxy/roads.hpp"
#include "network_proxy/attribution.hpp"
#include "network_proxy/http_proxy.hpp"
#include "network_proxy/socket_util.hpp"
#include "tls_provider/tls_provider.hpp"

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

constexpr auto use = asio::as_tuple(asio::use_awaitable);
// A body the proxy did not read (a refused request) is read and dropped up to
// this size so the connection can carry the next request; a longer one closes
// the connection instead.
constexpr std::size_t DRAIN_LIMIT = 256 * 1024;
constexpr std::chrono::seconds DRAIN_TIMEOUT{10};
// A body or answer that makes no progress for this long ends the connection.
constexpr std::chrono::seconds BODY_IDLE_TIMEOUT{90};
constexpr std::size_t RELAY_BUFFER_SIZE = 64 * 1024;

using RequestParser = http::request_parser<http::buffer_body>;

// The client's request body, pulled by the upstream client through the
// connection's parser.
class ClientBodyReader final : public BodyReader {
public:
    ClientBodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser)
        : stream_(stream), buffer_(buffer), parser_(parser) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer out) override {
        while (!parser_.is_done()) {
            if (out.size() == 0) co_return std::size_t{0};
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            stream_.expires_after(BODY_IDLE_TIMEOUT);
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, use);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return std::unexpected(error_from_asio(ec).context("read request body"));
            const std::size_t got = out.size() - body.size;
            if (got > 0) co_return got;
        }
        co_return std::size_t{0};
    }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
};

std::string reason_text(const http::response_header<>& head) {
    if (!head.reason().empty()) return std::string(head.reason());
    return std::string(http::obsolete_reason(head.result()));
}

// Writes the upstream answer, its connection fields removed and its body
// re-framed: as is with a Content-Length, chunked without one, nothing for
// HEAD, 1xx, 204 and 304. False when the connection cannot carry another
// request (the body broke off).
asio::awaitable<bool> write_upstream_response(beast::tcp_stream& stream, UpstreamResponse response,
                                              bool head_request, bool keep_alive, std::span<char> buffer) {
    auto& head = response.head;
    http_proxy::remove_hop_by_hop_response_headers(head);
    const unsigned status = head.result_int();
    const bool no_body = head_request || (status >= 100 && status < 200) || status == 204 || status == 304;
    const bool has_length = head.find(http::field::content_length) != head.end();
    bool chunked = false;
    if (!no_body && !has_length) {
        if (response.body) {
            chunked = true;
            head.set(http::field::transfer_encoding, "chunked");
        } else {
            head.set(http::field::content_length, "0");
        }
    }
    if (!keep_alive) head.set(http::field::connection, "close");

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_text(head));
    for (const auto& field : head) {
        out.append(field.name_string().data(), field.name_string().size());
        out += ": ";
        out.append(field.value().data(), field.value().size());
        out += "\r\n";
    }
    out += "\r\n";
    stream.expires_after(BODY_IDLE_TIMEOUT);
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use); ec) co_return false;
    if (no_body || !response.body) co_return true;

    for (;;) {
        auto read = co_await response.body->read_some(asio::buffer(buffer.data(), buffer.size()));
        if (!read) {
            log::warn(HTTP_PROXY_LOG_TARGET, "upstream response body failed: {}", read.error().full_chain());
            co_return false;
        }
        stream.expires_after(BODY_IDLE_TIMEOUT);
        if (*read == 0) {
            if (chunked) {
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), use);
                if (ec) co_return false;
            }
            co_return true;
        }
        if (chunked) {
            const std::string size_line = fmt::format("{:x}\r\n", *read);
            const std::array<asio::const_buffer, 3> pieces{asio::buffer(size_line), asio::buffer(buffer.data(), *read),
                                                            asio::buffer(std::string_view("\r\n"))};
            if (auto [ec, n] = co_await asio::async_write(stream, pieces, use); ec) co_return false;
        } else if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(buffer.data(), *read), use); ec) {
            co_return false;
        }
    }
}

// Reads and drops what is left of a request body. False when it is too long
// or the connection fails.
asio::awaitable<bool> drain_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
    std::array<char, 8192> scratch;
    std::size_t drained = 0;
    stream.expires_after(DRAIN_TIMEOUT);
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = scratch.data();
        body.size = scratch.size();
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return false;
        drained += scratch.size() - body.size;
        if (drained > DRAIN_LIMIT) co_return false;
    }
    co_return true;
}

// Writes one of the proxy's own answers; to a HEAD request without its body,
// so that the client's framing holds.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, TextResponse response, bool keep_alive,
                                   bool head_request = false) {
    response.keep_alive(keep_alive);
    stream.expires_after(HTTP_HEAD_READ_TIMEOUT);
    if (head_request) {
        http::response_serializer<http::string_body> serializer(response);
        auto [ec, n] = co_await http::async_write_header(stream, serializer, use);
        co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(stream, response, use);
    co_return !ec;
}

bool is_header_limit(const error_code& ec) { return ec == http::error::header_limit; }

// A malformed request, as opposed to a connection that ended or timed out.
bool is_parse_error(const error_code& ec) {
    return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> serve_http(tcp::socket socket, ConnectionContext connection) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // The relay buffer of response bodies: one per connection, made when the
    // first upstream answer comes and left uninitialised.
    std::unique_ptr<char[]> relay;
    bool first = true;
    for (;;) {
        if (!first && buffer.size() == 0) {
            // Keep-alive idleness: wait for the next request's first bytes.
            stream.expires_after(HTTP_KEEP_ALIVE_IDLE_TIMEOUT);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use);
            if (ec) co_return;
            buffer.commit(n);
        }
        first = false;

        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(HTTP_HEADER_BLOCK_LIMIT));
        parser.body_limit(boost::none);
        stream.expires_after(HTTP_HEAD_READ_TIMEOUT);
        auto [read_ec, read] = co_await http::async_read_header(stream, buffer, parser, use);
        if (read_ec) {
            if (is_header_limit(read_ec)) {
                co_await write_answer(stream,
                                      text_response(http::status::request_header_fields_too_large,
                                                    "request header fields too large"),
                                      false);
            } else if (is_parse_error(read_ec)) {
                co_await write_answer(stream, text_response(http::status::bad_request, "bad request"), false);
            }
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
        if (request.find(http::field::content_length) != request.end() &&
            request.find(http::field::transfer_encoding) != request.end()) {
            co_await write_answer(stream, text_response(http::status::bad_request, "bad request"), false);
            co_return;
        }
        const bool keep_alive = request.keep_alive();

        if (request.method() == http::verb::connect) {
            auto outcome = co_await http_proxy::http_connect_accept(request.base(), connection);
            if (auto* refusal = std::get_if<TextResponse>(&outcome)) {
                const bool reusable = keep_alive && parser.is_done();
                if (!co_await write_answer(stream, std::move(*refusal), reusable) || !reusable) co_return;
                continue;
            }
            auto tunnel = std::get<http_proxy::ConnectTunnelContext>(std::move(outcome));
            stream.expires_never();
            constexpr std::string_view accepted = "HTTP/1.1 200 OK\r\n\r\n";
            if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(accepted), use); ec) co_return;
            // The client may have sent its first tunnel bytes (a ClientHello,
            // typically) in the same write as the CONNECT head.
            const auto pending = buffer.data();
            std::string early(static_cast<const char*>(pending.data()), pending.size());
            co_await http_proxy::http_connect_proxy(stream.release_socket(), std::move(early), std::move(tunnel),
                                                    connection.state);
            co_return;
        }

        const bool head_request = request.method() == http::verb::head;
        const bool expects_continue = beast::iequals(request[http::field::expect], "100-continue");
        BodyReaderPtr body;
        std::optional<std::uint64_t> content_length;
        if (!parser.is_done()) {
            body = std::make_unique<ClientBodyReader>(stream, buffer, parser);
            if (auto length = parser.content_length()) content_length = *length;
        }
        auto answer = co_await http_proxy::http_plain_proxy(request.base(), std::move(body), content_length,
                                                            connection);
        bool reusable = keep_alive;
        if (!parser.is_done()) {
            // A client waiting for "100 Continue" may never send the body.
            reusable = reusable && !expects_continue && co_await drain_body(stream, buffer, parser);
        }
        if (auto* own = std::get_if<TextResponse>(&answer)) {
            if (!co_await write_answer(stream, std::move(*own), reusable, head_request) || !reusable) co_return;
            continue;
        }
        if (!relay) relay.reset(new char[RELAY_BUFFER_SIZE]);
        if (!co_await write_upstream_response(stream, std::get<UpstreamResponse>(std::move(answer)), head_request,
                                              reusable, std::span<char>(relay.get(), RELAY_BUFFER_SIZE)) ||
            !reusable) {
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
    log::info(HTTP_PROXY_LOG_TARGET, "HTTP proxy listening on {}", fmt::format("{}:{}", local.address().to_string(), local.port()));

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
