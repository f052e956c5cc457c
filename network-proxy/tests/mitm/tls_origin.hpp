#pragma once
// A real HTTPS origin on loopback for the interception tests: HTTP/1.1 under
// a leaf of the test authority for 127.0.0.1 (or another host). It counts the
// requests it receives and echoes what it saw in response fields, and the
// request body (of any size) as the response body; "/status/NNN" answers
// status NNN. "/hold" reads the request's head and never its body: the
// connection is held, its bytes unread, until release_held().

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tls_provider/tls_provider.hpp"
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
    // How long a connection lasts.
    enum class Connections {
        OneRequest,  // closed after one answer
        KeepAlive,   // one request after another, for as long as the client keeps it
        // One answer that says nothing of closing (a Content-Length and no
        // "Connection: close"), then a close alert; the connection closes
        // once the client writes or leaves, as origins with a short
        // keep-alive time do.
        CloseAfterAnswer,
        // The first answer keeps the connection; the next request on it is
        // read whole and dropped (counted in dropped()), the connection
        // closing without an answer, as when an origin's keep-alive time
        // ends just as a request comes.
        DropSecondRequest,
    };

    // `ca`: the stem of the test authority that signs its leaf (see load_test_ca).
    explicit TlsOrigin(const std::string& host = "127.0.0.1", const std::string& ca = "ca",
                       Connections connections = Connections::OneRequest)
        : connections_mode_(connections) {
        auto settings = load_test_ca(ca)->tls_acceptor_data_for_host(host);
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
    // Requests answered; a held one is not among them.
    int requests() const { return requests_.load(); }
    int connections() const { return connections_.load(); }
    int held() const { return held_.load(); }
    // Requests read whole and left without an answer (DropSecondRequest).
    int dropped() const { return dropped_.load(); }
    // The client's port of the connection whose request is held (0 before).
    std::uint16_t held_client_port() const { return held_client_port_.load(); }
    // Closes every held connection, its bytes still unread (the client sees a
    // reset); a request that comes to "/hold" later is not held.
    void release_held() {
        asio::post(io_, [this] {
            released_ = true;
            release_.cancel();
        });
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await accept_tcp(*listener_, io_.get_executor());
            if (!socket) co_return;
            ++connections_;
            asio::co_spawn(io_, serve(std::move(*socket)), asio::detached);
        }
    }

    asio::awaitable<void> hold(TlsStream& stream) {
        boost::system::error_code ignored;
        // A fixed small receive buffer: left to grow, it takes tens of
        // megabytes before the sender's writes wait, which on a busy machine
        // can take longer than a test waits.
        stream.lowest_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
        held_client_port_.store(stream.lowest_layer().remote_endpoint(ignored).port());
        ++held_;
        co_await release_.async_wait(asio::as_tuple(asio::use_awaitable));
        stream.lowest_layer().close(ignored);
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        // Its own context, without ALPN: the origin speaks HTTP/1.1 only.
        TlsStream stream(std::move(socket), tls_);
        if (!settings_->apply(stream.native_handle())) co_return;
        auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (handshake) co_return;
        boost::beast::flat_buffer buffer;
        for (int index = 0; co_await serve_one(stream, buffer, index); ++index) {
        }
    }

    // Reads the connection's request number `index` (from 0) and answers it;
    // false once the connection is done.
    asio::awaitable<bool> serve_one(TlsStream& stream, boost::beast::flat_buffer& buffer, int index) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        auto [head_read, head_size] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (head_read) co_return false;
        if (parser.get().target() == "/hold" && !released_) {
            co_await hold(stream);
            co_return false;
        }
        auto [read, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read) co_return false;
        if (connections_mode_ == Connections::DropSecondRequest && index > 0) {
            ++dropped_;
            co_return false;
        }
        auto& request = parser.get();
        std::string names;
        for (const auto& field : request) {
            if (!names.empty()) names += ",";
            names += boost::beast::string_view(field.name_string());
        }
        ++requests_;
        // "/status/NNN" answers that status; one without a body (HEAD, 204,
        // 304) has none.
        unsigned status = 200;
        if (request.target().starts_with("/status/")) status = std::stoul(std::string(request.target().substr(8, 3)));
        const bool no_body = request.method() == http::verb::head || status == 204 || status == 304;
        http::response<http::string_body> response{static_cast<http::status>(status), 11};
        response.set("x-origin-target", request.target());
        response.set("x-origin-host", request[http::field::host]);
        response.set("x-origin-secret", request["x-secret"]);
        response.set("x-origin-injected", request["x-injected"]);
        response.set("x-origin-authorization", request[http::field::authorization]);
        response.set("x-origin-fields", names);
        response.body() = request.body().empty() ? "origin says hi" : std::move(request.body());
        const bool keeps = connections_mode_ == Connections::KeepAlive ||
                           (connections_mode_ == Connections::DropSecondRequest && index == 0);
        response.keep_alive((keeps || connections_mode_ == Connections::CloseAfterAnswer) && request.keep_alive());
        if (no_body) {
            response.body().clear();
            if (status == 200) response.prepare_payload();
        } else {
            response.prepare_payload();
        }
        auto [written, size] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        if (written) co_return false;
        if (keeps && response.keep_alive()) co_return true;
        // The close alert; the shutdown then waits for the client's next
        // bytes or its end.
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        co_return false;
    }

    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    std::shared_ptr<const TlsServerSettings> settings_;
    std::optional<asio::ip::tcp::acceptor> listener_;
    std::uint16_t port_ = 0;
    const Connections connections_mode_;
    std::atomic<int> requests_{0};
    std::atomic<int> connections_{0};
    std::atomic<int> held_{0};
    std::atomic<int> dropped_{0};
    std::atomic<std::uint16_t> held_client_port_{0};
    // Touched on the origin's thread only.
    asio::steady_timer release_{io_, asio::steady_timer::time_point::max()};
    bool released_ = false;
    std::thread thread_;
};

// A trust store holding the test authority alone.
inline TlsRootStore test_ca_root_store() {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr || X509_STORE_load_file(store, testdata_path("ca.pem").c_str()) != 1) std::abort();
    tls_provider::prepare_shared_root_store(store);
    return TlsRootStore(store, X509_STORE_free);
}

}  // namespace qv::network_proxy::testing
