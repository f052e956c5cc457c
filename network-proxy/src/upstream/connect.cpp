/*
 * Dials an upstream connection and wraps it in a Transport. The connection goes straight to the
 * origin, through an upstream HTTP proxy reached over plain TCP or TLS, or to a unix-domain
 * socket. connect_tcp picks the route. through_proxy opens a CONNECT tunnel only for TLS targets
 * and then runs a second handshake inside it, so a TLS proxy yields a TLS stream layered over
 * another TLS stream. StreamTransport is templated on the stream type; compile-time branches give
 * it ALPN, a raw socket for plain TCP, and a check that a kept connection is still idle and open.
 * io_error maps asio errors to IoErrorKind.
 */
#include "upstream/connect.hpp"

#include "coroutine_warnings.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "credential_broker/base64.hpp"
#include "network_proxy/socket_util.hpp"
#include "tunnel_pump.hpp"
#include "upstream/pool.hpp"
#include "upstream/tls.hpp"
#include "await_tuple.hpp"

namespace qv::network_proxy::upstream {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using NestedTlsStream = asio::ssl::stream<TlsStream>;

// Matches asio::ssl::stream over any next layer, so a nested stream matches at its outer layer and
// tls_layers_idle can peel one layer per call.
template <class S>
struct is_tls_stream : std::false_type {};
template <class Next>
struct is_tls_stream<asio::ssl::stream<Next>> : std::true_type {};

// False when a TLS layer of `stream` holds what the peer sent after the last
// answer: a close alert already read off the socket (or any record nobody
// asked for) waits in the layer's buffers, where the socket cannot show it.
template <class S>
bool tls_layers_idle(S& stream) {
    if constexpr (is_tls_stream<S>::value) {
        SSL* ssl = stream.native_handle();
        // SSL_RECEIVED_SHUTDOWN means a close alert was already processed; SSL_has_pending returns
        // 1 while record bytes wait inside the session.
        if ((SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0 || SSL_has_pending(ssl) == 1) return false;
        // Records read from the socket that the layer has not taken yet.
        if (BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
        // Recurses inward, so with TLS to the origin inside TLS to a proxy, both sessions must be
        // idle.
        return tls_layers_idle(stream.next_layer());
    } else {
        // The socket below has no buffers of its own; idle_and_open peeks at it directly.
        return true;
    }
}

template <class S>
class StreamTransport final : public Transport {
public:
    explicit StreamTransport(S stream) : stream_(std::move(stream)) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        // Bytes read are returned before any error is looked at, so data that came with an error
        // is not dropped.
        auto [error, count] = co_await stream_.async_read_some(buffer, use_tuple);
        if (count > 0) co_return count;
        // End of stream becomes a count of 0, the end signal callers such as fill test for.
        if (error == asio::error::eof) co_return std::size_t{0};
        if (error) co_return std::unexpected(io_error(error, "read from upstream"));
        co_return count;
    }

    asio::awaitable<Result<void>> write_all(asio::const_buffer buffer) override {
        if constexpr (std::is_same_v<S, tcp::socket>) {
            // Sent without waiting first: a request the socket takes at once
            // costs no trip through the scheduler.
            boost::system::error_code error;
            // Non-blocking attempt: would_block means nothing went out yet, not a failure.
            // Example: of 10000 bytes, 6000 are taken; the buffer is advanced by 6000 and
            // async_write sends the other 4000.
            const std::size_t sent = detail::send_now(stream_, buffer, error);
            if (error && error != asio::error::would_block) co_return std::unexpected(io_error(error, "write to upstream"));
            if (sent == buffer.size()) co_return Result<void>{};
            buffer += sent;
        }
        auto [error, count] = co_await asio::async_write(stream_, buffer, use_tuple);
        (void)count;
        if (error) co_return std::unexpected(io_error(error, "write to upstream"));
        co_return Result<void>{};
    }

    std::string alpn() const override {
        if constexpr (is_tls_stream<S>::value) {
            const unsigned char* data = nullptr;
            unsigned length = 0;
            // With nothing negotiated, length stays 0 and the result is empty; for a nested
            // stream, the outer (origin) session is asked.
            SSL_get0_alpn_selected(const_cast<S&>(stream_).native_handle(), &data, &length);
            return std::string(reinterpret_cast<const char*>(data), length);
        } else {
            return {};
        }
    }

    bool idle_and_open() const override {
        // const_cast because lowest_layer and native_handle are non-const accessors.
        auto& socket = const_cast<S&>(stream_).lowest_layer();
        if (!socket.is_open() || !tls_layers_idle(const_cast<S&>(stream_))) return false;
        char byte;
        // A non-blocking one-byte peek: EAGAIN means nothing arrived and the peer has not closed;
        // 0 (closed) or a byte (unasked data) both make the connection unfit for another exchange.
        ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    void close() override {
        boost::system::error_code ignored;
        // Closes the socket under every TLS layer at once, sending no close alert; close errors
        // are dropped.
        stream_.lowest_layer().close(ignored);
    }

    tcp::socket* plain_socket() override {
        if constexpr (std::is_same_v<S, tcp::socket>) {
            // Only a plain TCP stream exposes its socket, so callers can move body bytes without
            // passing through the transport.
            return &stream_;
        } else {
            return nullptr;
        }
    }

    S& stream() { return stream_; }

private:
    S stream_;
};

template <class Next>
asio::awaitable<Result<asio::ssl::stream<Next>>> tls_handshake(Next next, const TlsRootStore& root_store, TlsPeer peer,
                                                               const std::string& host) {
    // A context per connection, built from the root store and whether the peer is the origin or a
    // proxy.
    auto context = client_tls_context(root_store, peer);
    asio::ssl::stream<Next> stream(std::move(next), *context);
    // Per-host session setup; its failure ends the attempt before any handshake byte is sent.
    if (auto prepared = prepare_client_session(stream.native_handle(), host); !prepared) {
        co_return std::unexpected(std::move(prepared.error()));
    }
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (error) co_return std::unexpected(io_error(error, "TLS handshake"));
    // `next` was moved into the stream, so an outer TLS stream owns the inner one.
    co_return std::move(stream);
}

// Opens a CONNECT tunnel to `target` on `stream` (an HTTP/1.1 exchange).
template <class S>
asio::awaitable<Result<void>> open_tunnel(S& stream, const Target& target, const ProxyAddress& proxy) {
    std::string authority = target.authority();
    // Example: host "::1", port 443 gives "CONNECT [::1]:443 HTTP/1.1" with "Host: [::1]:443".
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy.credentials) head += "Proxy-Authorization: " + basic_proxy_authorization(*proxy.credentials) + "\r\n";
    head += "\r\n";
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
    (void)written;
    if (write_error) co_return std::unexpected(io_error(write_error, "write CONNECT to upstream proxy"));
    // The constructor argument caps the buffer, so a CONNECT answer head over 16 KiB fails the
    // read.
    boost::beast::flat_buffer buffer(16 * 1024);
    http::response_parser<http::empty_body> parser;
    // A 2xx answer to CONNECT has no body, so the parser is told to stop after the head.
    parser.skip(true);
    auto [read_error, read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    (void)read;
    if (read_error) co_return std::unexpected(io_error(read_error, "read CONNECT answer of upstream proxy"));
    unsigned status = parser.get().result_int();
    // Only 2xx opens the tunnel; a 407, for example, is reported as ConnectionRefused with its
    // status.
    if (status < 200 || status > 299) {
        co_return std::unexpected(
            Error::io(IoErrorKind::ConnectionRefused, fmt::format("upstream proxy answered CONNECT with status {}", status)));
    }
    // The tunnel's first bytes belong to the TLS handshake, which we start;
    // a proxy that sends anything before it is not speaking the protocol.
    if (buffer.size() != 0) {
        // The buffer is local, so such bytes could not reach the TLS layer anyway.
        co_return std::unexpected(Error::io(IoErrorKind::InvalidData, "upstream proxy sent bytes after its CONNECT answer"));
    }
    co_return Result<void>{};
}

template <class S>
TransportPtr wrap(S stream) {
    return std::make_unique<StreamTransport<S>>(std::move(stream));
}

// Through a proxy reached over `stream` (plain TCP or TLS to the proxy).
template <class S>
asio::awaitable<Result<TransportPtr>> through_proxy(S stream, const TlsRootStore& root_store, const Target& target,
                                                    const ProxyAddress& proxy) {
    // A plain target gets no tunnel: the connection to the proxy itself becomes the transport.
    if (!target.tls()) co_return wrap(std::move(stream));
    if (auto tunnel = co_await open_tunnel(stream, target, proxy); !tunnel) co_return std::unexpected(std::move(tunnel.error()));
    // The origin handshake runs inside the tunnel, named by the target host; over a TLS proxy this
    // gives the nested stream type.
    auto tls = co_await tls_handshake(std::move(stream), root_store, TlsPeer::Origin, target.host);
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    co_return wrap(std::move(*tls));
}

}  // namespace

Error io_error(const boost::system::error_code& error, std::string_view what) {
    IoErrorKind kind = IoErrorKind::Other;
    // Only these categories carry errno values; other categories, such as SSL errors, stay Other.
    if (error.category() == boost::system::system_category() || error.category() == boost::asio::error::get_misc_category()) {
        kind = error == asio::error::eof ? IoErrorKind::UnexpectedEof : io_error_kind_from_errno(error.value());
    }
    // A peer that closed the socket without a TLS close alert is treated as an early end of
    // stream.
    if (error == asio::ssl::error::stream_truncated) kind = IoErrorKind::UnexpectedEof;
    return Error::io(kind, fmt::format("{}: {}", what, error.message()));
}

std::string Target::authority() const {
    // Any colon marks an IPv6 literal: host "2001:db8::1", port 8080 gives "[2001:db8::1]:8080".
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string basic_proxy_authorization(const ProxyCredentials& credentials) {
    // User "a" and password "b" give "Basic " followed by the base64 of "a:b".
    return "Basic " + base64::encode(credentials.user + ":" + credentials.password);
}

asio::awaitable<Result<TransportPtr>> connect_tcp(const TargetCheckedTcpConnector& connector, const TlsRootStore& root_store,
                                                  const Target& target, const std::optional<ProxyAddress>& proxy) {
    if (proxy) {
        auto socket = co_await connector.connect_upstream_proxy(*proxy);
        if (!socket) co_return std::unexpected(std::move(socket.error()));
        if (!proxy->is_tls()) co_return co_await through_proxy(std::move(*socket), root_store, target, *proxy);
        // A TLS proxy needs its own handshake first, checked as a Proxy peer against the proxy's
        // host name.
        auto hop = co_await tls_handshake(std::move(*socket), root_store, TlsPeer::Proxy, proxy->host);
        if (!hop) co_return std::unexpected(std::move(hop.error()));
        co_return co_await through_proxy(std::move(*hop), root_store, target, *proxy);
    }
    // With no proxy, the connector dials the target itself.
    auto socket = co_await connector.connect(target.host, target.port);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    if (!target.tls()) co_return wrap(std::move(*socket));
    auto tls = co_await tls_handshake(std::move(*socket), root_store, TlsPeer::Origin, target.host);
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    co_return wrap(std::move(*tls));
}

asio::awaitable<Result<TransportPtr>> connect_unix(const std::string& path) {
    // The endpoint throws for a path that does not fit sockaddr_un; the path
    // may come from a client, so that is an ordinary failure here.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        co_return std::unexpected(io_error(asio::error::name_too_long, "connect to unix socket"));
    }
    auto executor = co_await asio::this_coro::executor;
    auto socket = co_await open_giving_up_idle([&] { return open_unix_socket(executor); });
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    // The size check above ensures the endpoint constructor does not throw here.
    auto [error] = co_await socket->async_connect(asio::local::stream_protocol::endpoint(path), use_tuple);
    if (error) co_return std::unexpected(io_error(error, "connect to unix socket"));
    co_return wrap(std::move(*socket));
}

}  // namespace qv::network_proxy::upstream
