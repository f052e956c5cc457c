#pragma once
// A real HTTPS origin on loopback for the interception tests, and a small
// HTTPS client standing in for the proxy's upstream client. The origin
// presents a leaf of the test authority for 127.0.0.1, counts the requests it
// receives and echoes what it saw in response fields.

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "body_helpers.hpp"
#include "network_proxy/socket_util.hpp"
#include "network_proxy/upstream.hpp"
#include "test_ca.hpp"

namespace qv::network_proxy::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

class TlsOrigin {
public:
    TlsOrigin() {
        auto settings = load_test_ca()->tls_acceptor_data_for_host("127.0.0.1");
        if (!settings) std::abort();
        settings_ = *settings;
        auto listener = open_tcp_listener(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        if (!listener) std::abort();
        listener_.emplace(std::move(*listener));
        port_ = listener_->local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsOrigin() { stop(); }

    // Closes the listener and ends the origin's thread; later dials are refused.
    void stop() {
        if (!thread_.joinable()) return;
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            listener_->close(ignored);
            io_.stop();
        });
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await accept_tcp(*listener_, io_.get_executor());
            if (!socket) co_return;
            asio::co_spawn(io_, serve(std::move(*socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        TlsStream stream(std::move(socket), settings_->context());
        if (!settings_->apply(stream.native_handle())) co_return;
        auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (handshake) co_return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (read) co_return;
        ++requests_;
        http::response<http::string_body> response{http::status::ok, 11};
        response.set("x-origin-target", request.target());
        response.set("x-origin-host", request[http::field::host]);
        response.set("x-origin-secret", request["x-secret"]);
        response.set("x-origin-injected", request["x-injected"]);
        response.set("x-origin-authorization", request[http::field::authorization]);
        response.body() = request.body().empty() ? "origin says hi" : request.body();
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }

    asio::io_context io_;
    std::shared_ptr<const TlsServerSettings> settings_;
    std::optional<asio::ip::tcp::acceptor> listener_;
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Stands in for the upstream client: dials the host and port that the
// absolute URI names, verifies the server against the test authority, sends
// the request in origin form and answers the response with its body.
class TestUpstream {
public:
    int dials() const { return dials_.load(); }

    asio::awaitable<Result<UpstreamResponse>> serve(UpstreamRequest request) {
        ++dials_;
        std::string target(request.head.target());
        auto parsed = boost::urls::parse_absolute_uri(target);
        if (!parsed) co_return qv::fail("bad URI {}", target);
        std::string host(parsed->host_address());
        std::uint16_t port = parsed->has_port() ? parsed->port_number() : 443;
        std::string origin_form(parsed->encoded_resource());
        if (origin_form.empty()) origin_form = "/";

        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.load_verify_file(testdata_path("ca.pem"));
        tls.set_verify_mode(asio::ssl::verify_peer);
        auto executor = co_await asio::this_coro::executor;
        auto socket = open_tcp_socket(executor, asio::ip::tcp::v4());
        if (!socket) co_return std::unexpected(socket.error());
        auto [connect] = co_await socket->async_connect({asio::ip::make_address(host), port},
                                                        asio::as_tuple(asio::use_awaitable));
        if (connect) co_return qv::fail("connect: {}", connect.message());
        TlsStream stream(std::move(*socket), tls);
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(stream.native_handle()), nullptr, 0);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), host.c_str());
        auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (handshake) co_return qv::fail("handshake: {}", handshake.message());

        http::request<http::string_body> out;
        out.base() = request.head;
        out.target(origin_form);
        if (request.body) {
            auto body = co_await read_all(*request.body);
            if (!body) co_return std::unexpected(body.error());
            out.body() = *body;
        }
        out.prepare_payload();
        auto [write, written] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        if (write) co_return qv::fail("write: {}", write.message());
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> in;
        auto [read, n] = co_await http::async_read(stream, buffer, in, asio::as_tuple(asio::use_awaitable));
        if (read) co_return qv::fail("read: {}", read.message());
        UpstreamResponse response;
        response.head = in.base();
        response.body = std::make_unique<ChunkBody>(std::vector<std::string>{in.body()});
        co_return response;
    }

private:
    std::atomic<int> dials_{0};
};

}  // namespace qv::network_proxy::testing
