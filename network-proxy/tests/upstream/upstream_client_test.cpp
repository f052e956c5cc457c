// The upstream client against loopback servers started here: an HTTP/1.1
// origin, nghttpd over TLS (HTTP/2), openssl s_server origins that must be
// refused, upstream proxies (plain, with credentials, over TLS), a
// unix-socket origin and an HTTPS origin that says goodbye after each answer;
// and against pooled connections whose origin has gone, scripted.

#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/testing/scratch_dir.hpp"
#include "network_proxy/upstream.hpp"
#include "upstream/http1.hpp"
#include "upstream/http2.hpp"
#include "upstream/pool.hpp"
#include "upstream/transport.hpp"
#include "../loopback_peers.hpp"
#include "../memory_bounds.hpp"
#include "../test_support.hpp"
#include "../mitm/h2_frame.hpp"
#include "../mitm/tls_origin.hpp"
#include "coroutine_warnings.hpp"
#include "upstream_test_support.hpp"

namespace qv::network_proxy {
namespace {

using namespace testing;

NetworkProxyState local_state() {
    NetworkProxyConfig config = config_with_domains({"*"});
    config.allow_local_binding = true;
    return NetworkProxyState(ConfigState::build(std::move(config)), nullptr);
}

UpstreamRequest get(std::string target, http::verb method = http::verb::get) {
    UpstreamRequest request;
    request.head.method(method);
    request.head.target(target);
    request.head.version(11);
    return request;
}

// Runs a client operation to its answer, then stops: the pool's connections
// would keep the context busy.
template <class T>
T run_client(asio::awaitable<T> operation) {
    return run_sync(std::move(operation), std::chrono::seconds(60), AfterResult::Stop);
}

struct Exchange {
    Result<UpstreamResponse> response = std::unexpected(Error("not run"));
    Result<BodyDigest> body = std::unexpected(Error("no body"));
};

asio::awaitable<Exchange> exchange(const UpstreamClient& client, UpstreamRequest request) {
    Exchange out;
    out.response = co_await client.serve(std::move(request));
    if (out.response && out.response->body) out.body = co_await drain(*out.response->body);
    // The body reader belongs to the connection's context, which ends with this run.
    if (out.response) out.response->body.reset();
    co_return out;
}

Exchange run_one(const UpstreamClient& client, UpstreamRequest request) {
    return run_client(exchange(client, std::move(request)));
}

// Log messages of the client, with every elapsed time written as "N".
std::vector<std::string> client_lines(const log::CapturingSink& sink) {
    std::vector<std::string> lines;
    static const std::regex elapsed("elapsed_ms=[0-9]+");
    for (const auto& record : sink.records_for(UPSTREAM_LOG_TARGET)) {
        lines.push_back(std::string(log::level_name(record.level)) + " " +
                        std::regex_replace(record.message, elapsed, "elapsed_ms=N"));
    }
    return lines;
}

std::string level(log::Level value) { return std::string(log::level_name(value)); }

class UpstreamClientTest : public ::testing::Test {
protected:
    std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped{sink};
    EnvGuard env{{"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}};
};

TEST_F(UpstreamClientTest, DirectHttp1RequestGoesInOriginFormAndLogsEachStep) {
    TestOrigin origin;
    auto client = UpstreamClient::direct(local_state());
    std::string target = fmt::format("http://127.0.0.1:{}/hello", origin.port());
    auto result = run_one(client, get(target));
    ASSERT_TRUE(result.response) << result.response.error().full_chain();
    EXPECT_EQ(result.response->head.result_int(), 200u);
    EXPECT_EQ(result.response->head["x-target"], "/hello");
    EXPECT_EQ(result.response->head["x-host"], fmt::format("127.0.0.1:{}", origin.port()));
    EXPECT_EQ(result.response->head["x-proxy-auth"], "");
    ASSERT_TRUE(result.body);
    EXPECT_EQ(result.body->text, "hello");
    std::string shown = fmt::format("127.0.0.1:{}", origin.port());
    std::string info = level(log::Level::Info);
    EXPECT_EQ(client_lines(*sink),
              (std::vector<std::string>{
                  info + " HTTP upstream route selected (target=" + shown + ", route=direct)",
                  info + " HTTP upstream connection established (target=" + shown + ", elapsed_ms=N)",
                  info + " HTTP upstream response headers received (target=" + shown + ", elapsed_ms=N)",
              }));
}

TEST_F(UpstreamClientTest, HeadAnd204HaveNoBodyAndKeepTheConnection) {
    TestOrigin origin;
    auto client = UpstreamClient::direct(local_state());
    auto run = [&]() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> has_body;
        for (auto [path, method] : {std::pair{"/hello", http::verb::head}, std::pair{"/empty", http::verb::get},
                                    std::pair{"/hello", http::verb::get}}) {
            auto response = co_await client.serve(get(fmt::format("http://127.0.0.1:{}{}", origin.port(), path), method));
            EXPECT_TRUE(response) << response.error().full_chain();
            if (!response) co_return has_body;
            has_body.push_back(response->body != nullptr);
            if (response->body) (void)co_await drain(*response->body);
        }
        co_return has_body;
    };
    EXPECT_EQ(run_client(run()), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(origin.connections(), 1);
}

TEST_F(UpstreamClientTest, OneConnectionServesHundredSequentialRequests) {
    TestOrigin origin;
    auto state = local_state();
    auto run = [&]() -> asio::awaitable<int> {
        int ok = 0;
        for (int i = 0; i < 100; ++i) {
            // A new client per request, as the plain road builds them: the
            // pool is keyed by what decided the connection, not by the client.
            auto client = UpstreamClient::direct(state);
            auto result = co_await exchange(client, get(fmt::format("http://127.0.0.1:{}/bytes/1000", origin.port())));
            if (result.body && result.body->size == 1000) ++ok;
        }
        co_return ok;
    };
    EXPECT_EQ(run_client(run()), 100);
    EXPECT_EQ(origin.connections(), 1);
}

// A pooled connection closes once it has been idle for the pool's limit,
// with no further request to look at the pool; the next request dials anew.
TEST_F(UpstreamClientTest, IdlePooledConnectionClosesWithoutAnotherRequest) {
    TestOrigin origin;
    asio::io_context context;
    asio::make_service<upstream::ConnectionPool>(context, std::chrono::milliseconds(100));
    auto client = UpstreamClient::direct(local_state());
    const std::string target = fmt::format("http://127.0.0.1:{}/bytes/1000", origin.port());
    auto serve_until = [&](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            context.restart();
            context.run_one_for(std::chrono::milliseconds(20));
        }
        return done();
    };

    std::optional<Exchange> first;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { first.emplace(co_await exchange(client, get(target))); },
                   asio::detached);
    ASSERT_TRUE(serve_until([&] { return first.has_value(); }));
    ASSERT_TRUE(first->body) << first->body.error().full_chain();
    EXPECT_EQ(first->body->size, 1000u);
    EXPECT_TRUE(serve_until([&] { return origin.connections_ended() == 1; }))
        << "the idle connection is still open";

    std::optional<Exchange> second;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { second.emplace(co_await exchange(client, get(target))); },
                   asio::detached);
    ASSERT_TRUE(serve_until([&] { return second.has_value(); }));
    ASSERT_TRUE(second->body) << second->body.error().full_chain();
    EXPECT_EQ(second->body->size, 1000u);
    EXPECT_EQ(origin.connections(), 2);
}

// Bodies framed by a Content-Length, from an origin that writes a canned
// answer to every request and closes after the last one it was given.
struct LengthFramedCase {
    const char* name;
    std::vector<std::string> answers;  // one per request; the connection closes after the last
    std::string body;                  // what the first request's body reads
    const char* error;                 // or the error that ends it
    int connections;                   // for two requests in a row

    friend void PrintTo(const LengthFramedCase& c, std::ostream* out) { *out << c.name; }
};

class LengthFramedBody : public UpstreamClientTest, public ::testing::WithParamInterface<LengthFramedCase> {};

TEST_P(LengthFramedBody, EndsAtItsLengthAndReusesOnlyAConnectionWithNothingLeft) {
    const auto& c = GetParam();
    std::atomic<int> connections{0};
    ThreadedServer origin([&](int fd) {
        connections.fetch_add(1);
        std::string pending;
        char buffer[4096];
        for (const auto& answer : c.answers) {
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                const auto n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
            }
            if (end == std::string::npos) break;
            pending.erase(0, end + 4);
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
    });
    auto state = local_state();
    const std::string target = fmt::format("http://127.0.0.1:{}/", origin.port());
    auto run = [&]() -> asio::awaitable<std::pair<Exchange, Exchange>> {
        auto first = co_await exchange(UpstreamClient::direct(state), get(target));
        auto second = co_await exchange(UpstreamClient::direct(state), get(target));
        co_return std::pair{std::move(first), std::move(second)};
    };
    auto [first, second] = run_client(run());
    ASSERT_TRUE(first.response) << first.response.error().full_chain();
    if (c.error[0] != '\0') {
        ASSERT_FALSE(first.body);
        EXPECT_EQ(first.body.error().message(), c.error);
    } else {
        ASSERT_TRUE(first.body) << first.body.error().full_chain();
        EXPECT_EQ(first.body->text, c.body);
    }
    ASSERT_TRUE(second.response) << second.response.error().full_chain();
    EXPECT_EQ(connections.load(), c.connections);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LengthFramedBody,
    ::testing::Values(LengthFramedCase{"BodyInTheHeadsRead",
                            {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
                            "hello", "", 1},
           LengthFramedCase{"EmptyBody",
                            {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
                            "", "", 1},
           LengthFramedCase{"CutShortByTheOrigin",
                            {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
                            "", "upstream closed the connection before the body ended", 2},
           LengthFramedCase{"BytesPastTheBodyAreNeitherReadNorReused",
                            {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
                            "hello", "", 2}),
    [](const ::testing::TestParamInfo<LengthFramedCase>& info) { return std::string(info.param.name); });

// --- pooled connections whose origin has gone ------------------------------

// An HTTPS origin (HTTP/1.1) that answers every connection's first request
// as if it kept the connection (a Content-Length, no "Connection: close")
// and says goodbye with a close alert that leaves in the same segment as the
// answer, so that the client's TLS layer takes both in one read and nothing
// is left on its socket. The connection then stays open until the client
// writes or leaves; what it writes after the alert is counted, never answered.
class CloseAlertOrigin {
public:
    CloseAlertOrigin() {
        if (!context_) std::abort();
    }

    std::uint16_t port() const { return server_.port(); }
    int answered() const { return answered_.load(); }
    // Connections that the client wrote to after their close alert.
    int written_after_alert() const { return written_after_alert_.load(); }

private:
    void serve(int fd) {
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), SSL_free);
        if (ssl && settings_->apply(ssl.get()) && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
            std::string request;
            char buffer[4096];
            int n = 0;
            while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
                request.append(buffer, static_cast<std::size_t>(n));
            }
            if (n > 0) {
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
                int cork = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
                SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
                SSL_shutdown(ssl.get());
                cork = 0;
                ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
                answered_.fetch_add(1);
                // The client's next request, or its leaving.
                if (::recv(fd, buffer, sizeof buffer, 0) > 0) written_after_alert_.fetch_add(1);
            }
        }
        ::close(fd);
    }

    // Its own context, without ALPN: HTTP/1.1 only.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
    std::shared_ptr<const TlsServerSettings> settings_ = loopback_leaf_settings();
    std::atomic<int> answered_{0};
    std::atomic<int> written_after_alert_{0};
    ThreadedServer server_{[this](int fd) { serve(fd); }};  // last: stops before the members above go
};

// A connection whose origin sent its close alert is never handed out again,
// though its socket shows nothing: the alert waits in the TLS layer.
TEST_F(UpstreamClientTest, PooledTlsConnectionWithACloseAlertIsNeverReused) {
    CloseAlertOrigin origin;
    UpstreamClient client(ProxyConfig{}, local_state(), test_ca_root_store());
    const std::string target = fmt::format("https://127.0.0.1:{}/", origin.port());
    constexpr int rounds = 5;
    auto run = [&]() -> asio::awaitable<int> {
        int ok = 0;
        for (int i = 0; i < rounds; ++i) {
            auto result = co_await exchange(client, get(target));
            EXPECT_TRUE(result.response) << "request " << i << ": " << result.response.error().full_chain();
            if (result.body && result.body->text == "hello") ++ok;
        }
        co_return ok;
    };
    EXPECT_EQ(run_client(run()), rounds);
    EXPECT_EQ(origin.answered(), rounds);
    EXPECT_EQ(origin.written_after_alert(), 0);
    EXPECT_TRUE(warn_messages(*sink, UPSTREAM_LOG_TARGET).empty());
}

// What a pooled connection does with the next request when its origin went
// away while it lay idle and nothing showed yet.
enum class GoneAt {
    HeadWrite,          // writing the request head fails
    BeforeAnswer,       // the request goes out; the connection ends without a byte back
    ResetBeforeAnswer,  // the request goes out; the connection is reset without a byte back
    InsideHead,         // the request goes out; part of a head comes back, then the end
};

class GoneHttp1Transport final : public upstream::Transport {
public:
    GoneHttp1Transport(GoneAt at, std::shared_ptr<std::string> written) : at_(at), written_(std::move(written)) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        // The end comes a moment later, as over a network: after everything
        // that was ready to run (the request body's task) has run.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (at_ == GoneAt::ResetBeforeAnswer) {
            co_return std::unexpected(upstream::io_error(asio::error::connection_reset, "read from upstream"));
        }
        if (at_ == GoneAt::InsideHead && !head_begun_) {
            head_begun_ = true;
            co_return asio::buffer_copy(buffer, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-")));
        }
        co_return std::size_t{0};
    }
    asio::awaitable<Result<void>> write_all(asio::const_buffer buffer) override {
        if (at_ == GoneAt::HeadWrite) co_return std::unexpected(upstream::io_error(asio::error::broken_pipe, "write to upstream"));
        written_->append(static_cast<const char*>(buffer.data()), buffer.size());
        co_return Result<void>{};
    }
    bool idle_and_open() const override { return true; }
    void close() override {}

private:
    GoneAt at_;
    std::shared_ptr<std::string> written_;
    bool head_begun_ = false;
};

struct GoneCase {
    const char* name;
    GoneAt at;
    http::verb method;
    const char* path;
    const char* body;     // sent with the request when not empty
    bool chunked;         // the body goes without a length
    bool client_left;     // the request's client has left when its connection ends
    const char* answer;   // the answer's body; null when the request fails
    int new_connections;  // dialled to the origin
    friend void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.name; }
};

class GonePooledHttp1Test : public UpstreamClientTest, public ::testing::WithParamInterface<GoneCase> {};

// A request that a reused connection loses before any byte of its answer
// arrived goes once more on a new connection when the origin cannot have
// acted on it (its head never went out whole), or when it may have but the
// method is idempotent and nothing of the body has been taken; never when
// its client has left.
TEST_P(GonePooledHttp1Test, RequestGoesAgainOnANewConnectionOnlyWhenItMay) {
    const auto& c = GetParam();
    TestOrigin origin;
    auto state = local_state();
    auto written = std::make_shared<std::string>();
    auto run = [&]() -> asio::awaitable<Exchange> {
        auto executor = co_await asio::this_coro::executor;
        const upstream::PoolKey key{state.identity(), "direct", "http", "127.0.0.1", origin.port(), nullptr, ""};
        upstream::ConnectionPool::of(executor).put_http1(
            key, nullptr, std::make_unique<upstream::Http1Connection>(std::make_unique<GoneHttp1Transport>(c.at, written)),
            executor);
        auto request = get(fmt::format("http://127.0.0.1:{}{}", origin.port(), c.path), c.method);
        if (c.body[0] != '\0') {
            request.body = std::make_unique<StringBody>(c.body);
            if (!c.chunked) request.content_length = std::strlen(c.body);
        }
        if (c.client_left) request.client_left = [] { return true; };
        co_return co_await exchange(UpstreamClient::direct(state), std::move(request));
    };
    auto result = run_client(run());
    EXPECT_EQ(origin.connections(), c.new_connections);
    const auto warnings = warn_messages(*sink, UPSTREAM_LOG_TARGET);
    if (c.answer == nullptr) {
        ASSERT_FALSE(result.response);
        // The caller writes the failure's one WARN line, from the error,
        // which names the target.
        EXPECT_TRUE(warnings.empty()) << warnings[0];
        EXPECT_TRUE(result.response.error().message().starts_with("request to "))
            << result.response.error().full_chain();
        if (c.body[0] != '\0' && !c.chunked) {
            EXPECT_TRUE(written->ends_with(c.body)) << *written;
        }
        return;
    }
    ASSERT_TRUE(result.response) << result.response.error().full_chain();
    EXPECT_EQ(result.response->head.result_int(), 200u);
    if (result.response->body) {
        ASSERT_TRUE(result.body) << result.body.error().full_chain();
        EXPECT_EQ(result.body->text, c.answer);
    }
    EXPECT_TRUE(warnings.empty()) << warnings[0];
}

// The SHA-256 and length of "payload", as the origin's /upload answers them.
constexpr const char* PAYLOAD_DIGEST = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5 7";

INSTANTIATE_TEST_SUITE_P(
    Cases, GonePooledHttp1Test,
    ::testing::Values(
        GoneCase{"GetLostBeforeItsAnswer", GoneAt::BeforeAnswer, http::verb::get, "/hello", "", false, false, "hello", 1},
        GoneCase{"DeleteLostBeforeItsAnswer", GoneAt::BeforeAnswer, http::verb::delete_, "/hello", "", false, false,
                 "hello", 1},
        GoneCase{"HeadLostToAReset", GoneAt::ResetBeforeAnswer, http::verb::head, "/hello", "", false, false, "", 1},
        GoneCase{"PostWithoutBodyLostBeforeItsAnswer", GoneAt::BeforeAnswer, http::verb::post, "/hello", "", false,
                 false, nullptr, 0},
        GoneCase{"PatchWithoutBodyLostToAReset", GoneAt::ResetBeforeAnswer, http::verb::patch, "/hello", "", false,
                 false, nullptr, 0},
        GoneCase{"GetWhoseHeadCouldNotBeWritten", GoneAt::HeadWrite, http::verb::get, "/hello", "", false, false, "hello",
                 1},
        GoneCase{"PostWhoseHeadCouldNotBeWritten", GoneAt::HeadWrite, http::verb::post, "/upload", "payload", false,
                 false, PAYLOAD_DIGEST, 1},
        GoneCase{"ChunkedPostWhoseHeadCouldNotBeWritten", GoneAt::HeadWrite, http::verb::post, "/upload", "payload",
                 true, false, PAYLOAD_DIGEST, 1},
        GoneCase{"PostWhoseBodyWasSent", GoneAt::BeforeAnswer, http::verb::post, "/upload", "payload", false, false,
                 nullptr, 0},
        GoneCase{"PutWhoseBodyWasSent", GoneAt::BeforeAnswer, http::verb::put, "/upload", "payload", false, false,
                 nullptr, 0},
        GoneCase{"GetWhoseAnswerHadBegun", GoneAt::InsideHead, http::verb::get, "/hello", "", false, false, nullptr, 0},
        GoneCase{"GetWhoseClientLeft", GoneAt::BeforeAnswer, http::verb::get, "/hello", "", false, true, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A request on a connection dialled for it is sent once: when that
// connection fails too, after a reused one did, the request fails.
TEST_F(UpstreamClientTest, NewConnectionsFailureIsNeverRetried) {
    std::atomic<int> connections{0};
    ThreadedServer origin([&](int fd) {
        connections.fetch_add(1);
        // The request's head, then the end without an answer.
        std::string pending;
        char buffer[4096];
        while (pending.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    auto state = local_state();
    const std::string target = fmt::format("http://127.0.0.1:{}/", origin.port());
    for (const bool pooled : {false, true}) {
        connections = 0;
        sink->clear();
        auto run = [&]() -> asio::awaitable<Exchange> {
            auto executor = co_await asio::this_coro::executor;
            if (pooled) {
                const upstream::PoolKey key{state.identity(), "direct", "http", "127.0.0.1", origin.port(), nullptr, ""};
                upstream::ConnectionPool::of(executor).put_http1(
                    key, nullptr,
                    std::make_unique<upstream::Http1Connection>(
                        std::make_unique<GoneHttp1Transport>(GoneAt::BeforeAnswer, std::make_shared<std::string>())),
                    executor);
            }
            co_return co_await exchange(UpstreamClient::direct(state), get(target));
        };
        auto result = run_client(run());
        ASSERT_FALSE(result.response) << "pooled=" << pooled;
        EXPECT_EQ(result.response.error().full_chain(),
                  fmt::format("request to 127.0.0.1:{}: upstream closed the connection before the response head",
                              origin.port()))
            << "pooled=" << pooled;
        EXPECT_EQ(connections.load(), 1) << "pooled=" << pooled;
        EXPECT_TRUE(warn_messages(*sink, UPSTREAM_LOG_TARGET).empty()) << "pooled=" << pooled;
    }
}

TEST_F(UpstreamClientTest, PooledConnectionIsNeverHandedToAnotherStateOrRoute) {
    TestOrigin origin;
    TestProxy proxy;
    auto state = local_state();
    auto other_state = local_state();
    std::string target = fmt::format("http://127.0.0.1:{}/hello", origin.port());
    auto run = [&]() -> asio::awaitable<void> {
        auto first = co_await exchange(UpstreamClient::direct(state), get(target));
        EXPECT_TRUE(first.body);
        EXPECT_EQ(origin.connections(), 1);
        // Another state: a new connection.
        auto second = co_await exchange(UpstreamClient::direct(other_state), get(target));
        EXPECT_TRUE(second.body);
        EXPECT_EQ(origin.connections(), 2);
        // Another route: the same origin through a proxy, never over the
        // pooled direct connections.
        ProxyConfig config;
        config.http = *parse_proxy_address(fmt::format("http://127.0.0.1:{}", proxy.port()));
        auto third = co_await exchange(UpstreamClient(config, state, nullptr),
                                       get(fmt::format("http://origin.example:{}/hello", origin.port())));
        EXPECT_TRUE(third.body);
        EXPECT_EQ(proxy.connections(), 1);
        EXPECT_EQ(origin.connections(), 3);
        // And the first state's direct connection is still the one reused.
        auto fourth = co_await exchange(UpstreamClient::direct(state), get(target));
        EXPECT_TRUE(fourth.body);
        EXPECT_EQ(origin.connections(), 3);
    };
    run_client(run());
}

TEST_F(UpstreamClientTest, TargetOrFieldWithLineBreakOrNulIsRefusedBeforeDialling) {
    TestOrigin origin;
    auto client = UpstreamClient::direct(local_state());
    std::string base = fmt::format("http://127.0.0.1:{}/hello", origin.port());
    struct Case {
        const char* name;
        std::function<void(UpstreamRequest&)> spoil;
    };
    std::vector<Case> cases{
        {"target CR LF", [&](UpstreamRequest& r) { r.head.target(base + "\r\nX-Injected: 1"); }},
        {"value LF", [](UpstreamRequest& r) { r.head.set("x-note", "a\nb"); }},
        {"value CR", [](UpstreamRequest& r) { r.head.set("x-note", "a\rb"); }},
        {"value NUL", [](UpstreamRequest& r) { r.head.set("x-note", std::string("a\0b", 3)); }},
    };
    for (const auto& c : cases) {
        auto request = get(base);
        c.spoil(request);
        auto result = run_one(client, std::move(request));
        ASSERT_FALSE(result.response) << c.name;
        EXPECT_TRUE(result.response.error().is_io(IoErrorKind::InvalidInput)) << c.name;
    }
    EXPECT_EQ(origin.connections(), 0);
}

TEST_F(UpstreamClientTest, SixtyFourMebibytesEachWayOverHttp1WithBoundedMemory) {
    constexpr std::uint64_t size = BULK_BYTES;
    TestOrigin origin;
    auto client = UpstreamClient::direct(local_state());
    std::string expected = generated_sha(size);
    auto before = resident_bytes();
    for (const char* path : {"/bytes/", "/chunked/"}) {
        auto down = run_one(client, get(fmt::format("http://127.0.0.1:{}{}{}", origin.port(), path, size)));
        ASSERT_TRUE(down.body) << path;
        EXPECT_EQ(down.body->size, size) << path;
        EXPECT_EQ(down.body->sha, expected) << path;
    }
    for (bool known_length : {true, false}) {
        auto request = get(fmt::format("http://127.0.0.1:{}/upload", origin.port()), http::verb::post);
        request.body = std::make_unique<GeneratedBody>(size);
        if (known_length) request.content_length = size;
        auto up = run_one(client, std::move(request));
        ASSERT_TRUE(up.body) << known_length;
        EXPECT_EQ(up.body->text, expected + " " + std::to_string(size)) << known_length;
    }
    // Nothing of the 256 MiB moved may stay resident.
    if (MEMORY_IS_MEASURABLE) {
        EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), 16ull << 20);
    }
}

TEST_F(UpstreamClientTest, RequestBodyShorterThanItsLengthFails) {
    TestOrigin origin;
    auto client = UpstreamClient::direct(local_state());
    auto request = get(fmt::format("http://127.0.0.1:{}/upload", origin.port()), http::verb::post);
    request.body = std::make_unique<StringBody>("abc");
    request.content_length = 10;
    auto result = run_one(client, std::move(request));
    ASSERT_FALSE(result.response);
    EXPECT_EQ(result.response.error().full_chain(),
              fmt::format("request to 127.0.0.1:{}: request body is shorter than its declared length", origin.port()));
    EXPECT_EQ(client_lines(*sink).back(),
              level(log::Level::Debug) + fmt::format(" HTTP upstream response headers failed (target=127.0.0.1:{}, "
                                                     "elapsed_ms=N)",
                                                     origin.port()));
}

// Where the connection of an exchange comes from.
struct ConnectionCase {
    const char* name;
    bool pooled;  // left idle by a request before; else dialled for the exchange
    friend void PrintTo(const ConnectionCase& c, std::ostream* out) { *out << c.name; }
};

constexpr ConnectionCase POOLED_AND_DIALLED[] = {{"Pooled", true}, {"Dialled", false}};

class CancelledUploadTest : public UpstreamClientTest, public ::testing::WithParamInterface<ConnectionCase> {};

// An upload to a TLS origin that never reads it, cancelled while its body is
// being written (the body is always at hand, so its task waits in a write)
// and the exchange waits for the answer: the exchange ends its body task
// before the connection and the body go, answers an error rather than
// throwing, and leaves its caller's cancellation setting as it found it,
// whether the connection was dialled or pooled.
TEST_P(CancelledUploadTest, EndsItsBodyTaskBeforeTheConnectionGoes) {
    TlsOrigin origin("127.0.0.1", "ca", TlsOrigin::Connections::KeepAlive);
    UpstreamClient client(ProxyConfig{}, local_state(), test_ca_root_store());
    const std::string url = fmt::format("https://127.0.0.1:{}", origin.port());
    asio::io_context context;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (GetParam().pooled) {
        // A coroutine of its own: the upload's starts as any other does.
        std::optional<Exchange> first;
        asio::co_spawn(context, [&]() -> asio::awaitable<void> { first.emplace(co_await exchange(client, get(url + "/"))); },
                       asio::detached);
        while (!first && std::chrono::steady_clock::now() < limit) context.run_one_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(first && first->body) << "the first request failed";
    }

    asio::cancellation_signal cancel;
    std::optional<Result<UpstreamResponse>> answer;
    bool throws_after = false;
    bool done = false;
    std::exception_ptr failure;
    auto run = [&]() -> asio::awaitable<void> {
        constexpr std::uint64_t size = std::uint64_t{1} << 30;
        auto upload = get(url + "/hold");
        upload.body = std::make_unique<GeneratedBody>(size);
        upload.content_length = size;
        answer.emplace(co_await client.serve(std::move(upload)));
        throws_after = co_await asio::this_coro::throw_if_cancelled();
    };
    asio::co_spawn(context, run(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       done = true;
                   }));
    while (!done && origin.held() == 0 && std::chrono::steady_clock::now() < limit) {
        context.run_one_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(origin.held(), 1);
    // Everything ready runs first: the exchange is then reading the answer,
    // and its body task waits in a write that the origin never takes.
    context.poll();
    cancel.emit(asio::cancellation_type::terminal);
    while (!done && std::chrono::steady_clock::now() < limit) context.run_one_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(done) << "the exchange did not end";
    // What the exchange left behind, if anything, runs now (and would touch
    // what went with it).
    context.poll();
    ASSERT_FALSE(failure) << "the exchange threw";
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().message(), "write to upstream: Operation canceled");
    EXPECT_TRUE(throws_after);
    EXPECT_EQ(origin.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Connections, CancelledUploadTest, ::testing::ValuesIn(POOLED_AND_DIALLED),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpstreamClientTest, UnixSocketClientSendsOriginFormAndLogsDirect) {
    test_support::ScratchDir dir(std::filesystem::temp_directory_path(), "qv-upstream");
    std::string path = dir.path() + "/origin.sock";
    TestOrigin origin(path);
    auto client = UpstreamClient::unix_socket(path);
    auto result = run_one(client, get("http://ignored.example/hello?x=1"));
    ASSERT_TRUE(result.response) << result.response.error().full_chain();
    EXPECT_EQ(result.response->head["x-target"], "/hello?x=1");
    std::string info = level(log::Level::Info);
    EXPECT_EQ(client_lines(*sink), (std::vector<std::string>{
                                       info + " HTTP upstream route selected (target=ignored.example:80, route=direct)",
                                       info + " HTTP upstream connection established (target=ignored.example:80, elapsed_ms=N)",
                                       info + " HTTP upstream response headers received (target=ignored.example:80, elapsed_ms=N)",
                                   }));
}

// --- upstream proxies ------------------------------------------------------

struct ProxyCase {
    const char* name;
    bool credentials;
    bool tls_proxy;
    bool tls_target;
    friend void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }
};

class UpstreamProxyTest : public UpstreamClientTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(UpstreamProxyTest, PublicTargetGoesThroughTheProxyWithoutShowingCredentials) {
    const auto& param = GetParam();
    TestOrigin origin;
    std::uint16_t h2_port = free_port();
    std::unique_ptr<ChildServer> h2;
    test_support::ScratchDir docs{std::filesystem::temp_directory_path(), "qv-upstream"};
    if (param.tls_target) {
        std::ofstream(docs.path() + "/hello") << "hello over h2";
        h2 = std::make_unique<ChildServer>(std::vector<std::string>{"nghttpd", "-a", "127.0.0.1", "-d", docs.path(),
                                                                    std::to_string(h2_port), testdata("origin.key"),
                                                                    testdata("origin.pem")},
                                           h2_port);
        ASSERT_TRUE(h2->running());
    }
    std::string authorization = param.credentials ? "Basic dXNlcjpwQHNz" : "";  // user:p@ss
    TestProxy proxy(authorization, param.tls_proxy);
    std::string proxy_text = fmt::format("{}://{}127.0.0.1:{}", param.tls_proxy ? "https" : "http",
                                         param.credentials ? "user:p%40ss@" : "", proxy.port());
    ::setenv(param.tls_target ? "HTTPS_PROXY" : "HTTP_PROXY", proxy_text.c_str(), 1);
    auto client = UpstreamClient::from_env_proxy_with_tls_root_store(local_state(), test_root_store());
    std::string target = param.tls_target ? fmt::format("https://origin.example:{}/hello", h2_port)
                                          : fmt::format("http://origin.example:{}/hello", origin.port());
    auto result = run_one(client, get(target));
    ASSERT_TRUE(result.response) << result.response.error().full_chain();
    ASSERT_TRUE(result.body);
    auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].proxy_authorization, authorization);
    EXPECT_EQ(seen[0].alpn, param.tls_proxy ? "http/1.1" : "");
    if (param.tls_target) {
        EXPECT_EQ(seen[0].method, "CONNECT");
        EXPECT_EQ(seen[0].target, fmt::format("origin.example:{}", h2_port));
        EXPECT_EQ(result.response->head.version(), 20u);
        EXPECT_EQ(result.body->text, "hello over h2");
    } else {
        EXPECT_EQ(seen[0].target, target);
        EXPECT_EQ(result.response->head["x-target"], target);
        EXPECT_EQ(result.body->text, "hello");
    }
    std::string shown = fmt::format("origin.example:{}", param.tls_target ? h2_port : origin.port());
    EXPECT_EQ(client_lines(*sink).front(),
              level(log::Level::Info) + fmt::format(" HTTP upstream route selected (target={}, route=upstream_proxy, "
                                                    "proxy=127.0.0.1:{})",
                                                    shown, proxy.port()));
    for (const auto& record : sink->records()) {
        EXPECT_EQ(record.message.find("p@ss"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("p%40ss"), std::string::npos) << record.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, UpstreamProxyTest,
                         ::testing::Values(ProxyCase{"plain_target", false, false, false},
                                           ProxyCase{"plain_target_credentials", true, false, false},
                                           ProxyCase{"tls_target_connect", false, false, true},
                                           ProxyCase{"tls_target_connect_credentials", true, false, true},
                                           ProxyCase{"tls_proxy_plain_target", true, true, false},
                                           ProxyCase{"tls_proxy_tls_target", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpstreamClientTest, ProxyRefusingCredentialsFailsTheConnectionStep) {
    TestProxy proxy("Basic expected");
    ProxyConfig config;
    config.https = *parse_proxy_address(fmt::format("http://user:wrong@127.0.0.1:{}", proxy.port()));
    UpstreamClient client(config, local_state(), test_root_store());
    auto result = run_one(client, get("https://origin.example:443/"));
    ASSERT_FALSE(result.response);
    EXPECT_EQ(result.response.error().full_chain(),
              "connect to origin.example:443: upstream proxy answered CONNECT with status 407");
    EXPECT_EQ(client_lines(*sink).back(),
              level(log::Level::Debug) + " HTTP upstream connection failed (target=origin.example:443, elapsed_ms=N)");
}

TEST_F(UpstreamClientTest, LocalTargetsNeverGoThroughTheProxy) {
    TestOrigin origin;
    TestProxy proxy;
    ProxyConfig config;
    config.all = *parse_proxy_address(fmt::format("127.0.0.1:{}", proxy.port()));
    UpstreamClient client(config, local_state(), nullptr);
    for (std::string host : {"localhost", "LOCALHOST.", "127.0.0.1"}) {
        sink->clear();
        auto result = run_one(client, get(fmt::format("http://{}:{}/hello", host, origin.port())));
        // Whether "localhost." resolves is the system's business; the route is ours.
        if (host != "LOCALHOST.") {
            EXPECT_TRUE(result.body) << host;
        }
        EXPECT_EQ(client_lines(*sink).front(),
                  level(log::Level::Info) + fmt::format(" HTTP upstream route selected (target={}:{}, route=direct)",
                                                        host == "LOCALHOST." ? "localhost." : host, origin.port()))
            << host;
    }
    EXPECT_EQ(proxy.connections(), 0);
}

// --- TLS and HTTP/2 ----------------------------------------------------------

class Http2OriginTest : public UpstreamClientTest {
protected:
    void SetUp() override {
        std::ofstream(docs.path() + "/hello") << "hello over h2";
        {
            std::ofstream big(docs.path() + "/big", std::ios::binary);
            std::vector<char> buffer(1 << 20);
            for (std::uint64_t done = 0; done < size; done += buffer.size()) {
                generate(done, buffer.data(), buffer.size());
                big.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            }
        }
        server = std::make_unique<ChildServer>(
            std::vector<std::string>{"nghttpd", "-a", "127.0.0.1", "--echo-upload", "-d", docs.path(),
                                     std::to_string(port), testdata("origin.key"), testdata("origin.pem")},
            port);
        ASSERT_TRUE(server->running());
    }

    // A second origin serving the same files, whose frame log (nghttpd -v,
    // a line at a time) goes to `verbose_log`; at `verbose_port`.
    std::unique_ptr<ChildServer> start_verbose_origin() {
        verbose_port = free_port();
        verbose_log = docs.path() + "/nghttpd.log";
        return start_logging_nghttpd(docs.path(), verbose_port, verbose_log);
    }

    static constexpr std::uint64_t size = BULK_BYTES;
    test_support::ScratchDir docs{std::filesystem::temp_directory_path(), "qv-upstream"};
    std::uint16_t port = free_port();
    std::unique_ptr<ChildServer> server;
    std::uint16_t verbose_port = 0;
    std::string verbose_log;
};

TEST_F(Http2OriginTest, SixtyFourMebibytesEachWayOverHttp2WithBoundedMemory) {
    UpstreamClient client(ProxyConfig{}, local_state(), test_root_store());
    std::string expected = generated_sha(size);
    auto before = resident_bytes();
    auto down = run_one(client, get(fmt::format("https://localhost:{}/big", port)));
    ASSERT_TRUE(down.response) << down.response.error().full_chain();
    EXPECT_EQ(down.response->head.version(), 20u);
    ASSERT_TRUE(down.body) << down.body.error().full_chain();
    EXPECT_EQ(down.body->size, size);
    EXPECT_EQ(down.body->sha, expected);
    auto request = get(fmt::format("https://127.0.0.1:{}/hello", port), http::verb::post);
    request.body = std::make_unique<GeneratedBody>(size);
    request.content_length = size;
    auto up = run_one(client, std::move(request));
    ASSERT_TRUE(up.body) << up.body.error().full_chain();
    EXPECT_EQ(up.body->size, size);
    EXPECT_EQ(up.body->sha, expected);
    if (MEMORY_IS_MEASURABLE) {
        EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), 16ull << 20);
    }
}

TEST_F(Http2OriginTest, ConcurrentRequestsShareOneConnection) {
    UpstreamClient client(ProxyConfig{}, local_state(), test_root_store());
    auto run = [&]() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        // The first request opens the connection; the others ride on it.
        auto first = co_await exchange(client, get(fmt::format("https://localhost:{}/hello", port)));
        int ok = first.body && first.body->text == "hello over h2" ? 1 : 0;
        std::vector<std::shared_ptr<Exchange>> results;
        auto remaining = std::make_shared<int>(8);
        asio::steady_timer done(executor, asio::steady_timer::time_point::max());
        for (int i = 0; i < 8; ++i) {
            auto slot = std::make_shared<Exchange>();
            results.push_back(slot);
            asio::co_spawn(executor, [&, slot, remaining]() -> asio::awaitable<void> {
                *slot = co_await exchange(client, get(fmt::format("https://localhost:{}/hello", port)));
                if (--*remaining == 0) done.cancel();
            }, asio::detached);
        }
        co_await done.async_wait(use_tuple);
        for (auto& slot : results) ok += slot->body && slot->body->text == "hello over h2" ? 1 : 0;
        co_return ok;
    };
    EXPECT_EQ(run_client(run()), 9);
    size_t established = 0;
    for (const auto& line : client_lines(*sink)) established += line.find("connection established") != std::string::npos;
    EXPECT_EQ(established, 9u);
}

// Secrets never enter the compression table of a shared connection: the
// origin receives the marked field never-indexed on every request of the
// connection, and the other fields as usual.
TEST_F(Http2OriginTest, SensitiveFieldsAreSentNeverIndexed) {
    auto verbose = start_verbose_origin();
    ASSERT_TRUE(verbose->running());
    UpstreamClient client(ProxyConfig{}, local_state(), test_root_store());
    auto run = [&]() -> asio::awaitable<int> {
        int ok = 0;
        for (int i = 0; i < 2; ++i) {
            auto request = get(fmt::format("https://127.0.0.1:{}/hello", verbose_port));
            request.head.set("X-Secret", "s3cret");
            request.head.set("x-plain", "visible");
            request.sensitive_fields = {"x-secret"};
            auto done = co_await exchange(client, std::move(request));
            ok += done.body && done.body->text == "hello over h2" ? 1 : 0;
        }
        co_return ok;
    };
    EXPECT_EQ(run_client(run()), 2);
    verbose.reset();
    std::ifstream in(verbose_log);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto count = [&](const std::string& pattern) {
        const std::regex re(pattern);
        return std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count(R"(recv \(stream_id=\d+, sensitive\) x-secret: s3cret)"), 2) << log;
    EXPECT_EQ(count(R"(recv \(stream_id=\d+\) x-secret)"), 0) << log;
    EXPECT_EQ(count(R"(recv \(stream_id=\d+\) x-plain: visible)"), 2) << log;
    // The second went over the same connection, where an indexed secret
    // would have been sent as a table reference.
    EXPECT_EQ(count(R"(recv \(stream_id=3, sensitive\) x-secret: s3cret)"), 1) << log;
}

// A response read more slowly than the origin sends it keeps the window
// full, so its buffer never empties: what the stream holds stays within the
// window all the same, the bytes already read not kept.
TEST_F(Http2OriginTest, ResponseReadSlowerThanItComesIsHeldWithinItsWindow) {
    UpstreamClient client(ProxyConfig{}, local_state(), test_root_store());
    upstream::Http2Session::reset_response_high_water();
    constexpr std::uint64_t wanted = std::uint64_t{8} << 20;
    auto run = [&]() -> asio::awaitable<std::uint64_t> {
        auto response = co_await client.serve(get(fmt::format("https://localhost:{}/big", port)));
        if (!response || !response->body) co_return 0;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::vector<char> buffer(16 * 1024);
        std::uint64_t read = 0;
        while (read < wanted) {
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), wanted - read));
            auto got = co_await response->body->read_some(asio::buffer(buffer.data(), size));
            if (!got || *got == 0) break;
            read += *got;
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(use_tuple);
        }
        response->body.reset();
        co_return read;
    };
    EXPECT_EQ(run_client(run()), wanted);
    EXPECT_LE(upstream::Http2Session::response_high_water(), std::size_t{1} << 20);
}

// Answers of one client connection on one upstream connection, each read at
// full pace for a while and then left unread: together they hold no more
// than a first window each and the client connection's budget, however wide
// the windows of the readers that kept up had grown (they did grow, as far
// as the budget let them); once they are dropped, the budget is whole again.
TEST_F(Http2OriginTest, UnreadAnswersOfOneClientConnectionHoldTheirFirstWindowsAndItsBudget) {
    auto verbose = start_verbose_origin();
    ASSERT_TRUE(verbose->running());
    constexpr std::uint64_t FIRST_WINDOW = 16 * 1024;
    constexpr std::size_t BUDGET = 512 * 1024;
    constexpr int ANSWERS = 8;
    constexpr std::uint64_t READ_EACH = 1 << 20;
    auto budget = std::make_shared<ResponseWindowBudget>(BUDGET);
    UpstreamClient client(ProxyConfig{}, local_state(), test_root_store());
    // What the unread answers may hold at most, and what they hold once the
    // windows of the readers that kept up have grown.
    constexpr std::uint64_t MOST = ANSWERS * FIRST_WINDOW + BUDGET;
    constexpr std::uint64_t GROWN = ANSWERS * FIRST_WINDOW + BUDGET / 2;
    struct Outcome {
        std::uint64_t read = 0;
        std::uint64_t held = 0;       // sent by the origin, not read, once it stopped sending
        std::uint64_t held_most = 0;  // the most seen at any time before
        std::size_t budget_after = 0;
    };
    auto run = [&]() -> asio::awaitable<Outcome> {
        Outcome out;
        // The connection is there before the answers come, so they all share it.
        auto warm = co_await exchange(client, get(fmt::format("https://localhost:{}/hello", verbose_port)));
        if (!warm.body) co_return out;
        out.read += warm.body->size;
        std::vector<UpstreamResponse> answers;
        // Reads take all there is: the window, not the reader, sets the pace.
        std::vector<char> buffer(1 << 20);
        for (int i = 0; i < ANSWERS; ++i) {
            auto request = get(fmt::format("https://localhost:{}/big", verbose_port));
            request.window_budget = budget;
            auto response = co_await client.serve(std::move(request));
            if (!response || !response->body) co_return out;
            for (std::uint64_t taken = 0; taken < READ_EACH;) {
                auto got = co_await response->body->read_some(asio::buffer(buffer.data(), READ_EACH - taken));
                if (!got || *got == 0) co_return out;
                taken += *got;
                out.read += *got;
            }
            answers.push_back(std::move(*response));
        }
        // The origin fills the windows, then waits: past the grown windows
        // first (a lull on a busy machine may come before), then half a
        // second without a byte more. What it has sent never passes the
        // bound meanwhile.
        asio::steady_timer pause(co_await asio::this_coro::executor);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int quiet = 0; quiet < 10 && std::chrono::steady_clock::now() < limit;) {
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            const std::uint64_t sent = nghttpd_data_sent(verbose_log);
            const std::uint64_t held = sent > out.read ? sent - out.read : 0;
            quiet = held == out.held && held > GROWN ? quiet + 1 : 0;
            out.held = held;
            out.held_most = std::max(out.held_most, held);
        }
        answers.clear();
        for (int round = 0; round < 500 && budget->available() != BUDGET; ++round) {
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(use_tuple);
        }
        out.budget_after = budget->available();
        co_return out;
    };
    const Outcome outcome = run_client(run());
    ASSERT_EQ(outcome.read, ANSWERS * READ_EACH + std::string_view("hello over h2").size());
    EXPECT_LE(outcome.held_most, MOST);
    EXPECT_GT(outcome.held, GROWN) << "the windows of readers that kept up did not grow";
    EXPECT_EQ(outcome.budget_after, BUDGET);
}

// Relays each connection to an origin and reads the TLS records the client
// sends on it: how many were encrypted records (the handshake's first flight
// aside) and how many of those held less than the largest plaintext; and how
// many connections it has relayed, and how many of them are still open.
class TlsRecordRelay {
public:
    explicit TlsRecordRelay(std::uint16_t origin_port)
        : server_([this, origin_port](int client) { relay(client, origin_port); }) {}
    std::uint16_t port() const { return server_.port(); }
    std::size_t records() const { return records_.load(); }
    std::size_t partial_records() const { return partial_.load(); }
    std::size_t connections() const { return connections_.load(); }
    // Connections whose relay has not ended: one ends once the client has
    // closed its side and the origin its own.
    std::size_t open() const { return open_.load(); }

private:
    void relay(int client, std::uint16_t origin_port) {
        ++connections_;
        ++open_;
        const int origin = connect_loopback(origin_port, 60);
        std::thread back([&] {
            copy(origin, client, false);
            ::shutdown(client, SHUT_WR);
        });
        copy(client, origin, true);
        ::shutdown(origin, SHUT_WR);
        back.join();
        ::close(origin);
        ::close(client);
        --open_;
    }

    void copy(int from, int to, bool count) {
        // A TLS 1.3 record holds at most 16 KiB of plaintext, its type and a
        // 16-byte tag; TLS 1.2 adds a nonce instead of the type.
        constexpr std::size_t WHOLE_RECORD = 16 * 1024 + 17;
        std::vector<char> buffer(64 * 1024);
        std::string header;     // the header of the record being read
        std::size_t skip = 0;  // what is left of its body
        for (;;) {
            const auto n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            for (ssize_t sent = 0; sent < n;) {
                const auto m = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) return;
                sent += m;
            }
            if (!count) continue;
            for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
                if (skip > 0) {
                    const std::size_t take = std::min(skip, static_cast<std::size_t>(n) - at);
                    skip -= take;
                    at += take;
                    continue;
                }
                header += buffer[at++];
                if (header.size() < 5) continue;
                skip = static_cast<std::uint8_t>(header[3]) << 8 | static_cast<std::uint8_t>(header[4]);
                if (header[0] == 0x17) {
                    ++records_;
                    if (skip < WHOLE_RECORD) ++partial_;
                }
                header.clear();
            }
        }
    }

    std::atomic<std::size_t> records_{0};
    std::atomic<std::size_t> partial_{0};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> open_{0};
    ThreadedServer server_;
};

// A request body goes to the origin in DATA frames that fill whole TLS
// records with their headers, several to a write: no frame leaves its last
// bytes to a record (and a send) of their own.
TEST_F(Http2OriginTest, RequestBodyFramesFillWholeTlsRecords) {
    // An origin that reads the body and keeps nothing, with windows that
    // never hold the body back.
    const std::uint16_t quiet_port = free_port();
    ChildServer quiet({"nghttpd", "-a", "127.0.0.1", "-w", "24", "-W", "24", "-d", docs.path(),
                       std::to_string(quiet_port), testdata("origin.key"), testdata("origin.pem")},
                      quiet_port);
    ASSERT_TRUE(quiet.running());
    TlsRecordRelay relay(quiet_port);
    constexpr std::uint64_t body = std::uint64_t{8} << 20;
    {
        UpstreamClient client(ProxyConfig{}, local_state(), test_root_store());
        auto request = get(fmt::format("https://localhost:{}/hello", relay.port()), http::verb::post);
        request.body = std::make_unique<GeneratedBody>(body);
        request.content_length = body;
        auto result = run_one(client, std::move(request));
        ASSERT_TRUE(result.body) << result.body.error().full_chain();
        EXPECT_EQ(result.body->text, "hello over h2");
    }
    // The body alone fills this many records; the rest are the session's
    // few frames of its own.
    const std::size_t whole = body / (16 * 1024) + 1;
    EXPECT_GE(relay.records(), whole);
    EXPECT_LE(relay.partial_records(), 16u) << relay.records() << " records";
}

TEST_F(Http2OriginTest, RequestsFromManyThreadsShareConnectionsSafely) {
    // Each task on its own strand of a four-thread context, as the proxy runs
    // its connections: HTTP/2 sessions and pooled HTTP/1.1 connections pass
    // between threads.
    TestOrigin origin;
    auto state = local_state();
    UpstreamClient client(ProxyConfig{}, state, test_root_store());
    asio::io_context context;
    std::atomic<int> ok{0};
    std::atomic<int> finished{0};
    constexpr int tasks = 16, rounds = 5;
    for (int t = 0; t < tasks; ++t) {
        asio::co_spawn(asio::make_strand(context), [&, t]() -> asio::awaitable<void> {
            for (int r = 0; r < rounds; ++r) {
                std::string target = (t + r) % 2 ? fmt::format("https://localhost:{}/hello", port)
                                                 : fmt::format("http://127.0.0.1:{}/bytes/100000", origin.port());
                auto result = co_await exchange(client, get(target));
                if (result.body && (result.body->text == "hello over h2" || result.body->size == 100000)) ++ok;
            }
            // Open HTTP/2 sessions would keep the context running.
            if (++finished == tasks) context.stop();
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run_for(std::chrono::seconds(60)); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), tasks * rounds);
    EXPECT_LE(origin.connections(), tasks);
}

// Answers nobody reads fill the streams that the origin allows on the kept
// connections; the connections dialled past them are shared too while busy,
// rather than each carrying one request of its own, and close once they
// carry none.
TEST_F(Http2OriginTest, ConnectionsPastTheKeptOnesAreSharedWhileBusy) {
    const std::uint16_t origin_port = free_port();
    ChildServer origin({"nghttpd", "-a", "127.0.0.1", "-m", "2", "-d", docs.path(), std::to_string(origin_port),
                        testdata("origin.key"), testdata("origin.pem")},
                       origin_port);
    ASSERT_TRUE(origin.running());
    TlsRecordRelay relay(origin_port);
    UpstreamClient client(ProxyConfig{}, local_state(), test_root_store());
    asio::io_context context;
    constexpr int requests = 12;
    std::vector<UpstreamResponse> unread;
    bool done = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < requests; ++i) {
            auto response = co_await client.serve(get(fmt::format("https://localhost:{}/big", relay.port())));
            if (!response) break;
            unread.push_back(std::move(*response));
        }
        done = true;
    }, asio::detached);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < limit) context.run_one_for(std::chrono::milliseconds(20));
    EXPECT_EQ(unread.size(), static_cast<std::size_t>(requests));
    // Two streams a connection: six are enough.
    EXPECT_LE(relay.connections(), static_cast<std::size_t>(requests / 2));
    unread.clear();
    // Only the kept connections stay.
    const std::size_t kept = upstream::PoolLimits{}.http2_per_origin;
    const auto closing = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (relay.open() > kept && std::chrono::steady_clock::now() < closing) {
        context.run_one_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(relay.open(), kept) << "the connections past the kept ones stayed open without streams";
}

// An HTTP/2 connection in the pool whose origin goes away as the next
// request comes: it has sent its SETTINGS (a stream window of its choice, and
// a connection window that never holds a body back) and reads nothing, and
// once the request's frame of the scripted kind has been written it does as
// scripted.
enum class H2Seen {
    Headers,    // the request's HEADERS
    FirstData,  // the first DATA of its body
    End,        // the frame that ends the request
    // All the stream window lets through: the DATA that spends it, or the
    // end of a body that fits. An origin that refuses a stream as its
    // HEADERS come does not open the window further, and its refusal may
    // come only that late.
    WindowSpent,
};

enum class H2Then {
    FailWrite,         // the write that holds the frame fails
    Close,             // the end, without a byte for the request
    GoawayCovering,    // a GOAWAY whose last stream is the request's, then the end
    GoawayBelow,       // a GOAWAY that names no stream as processed, then the end
    Refuse,            // RST_STREAM REFUSED_STREAM for the request; the connection stays
    InterimThenClose,  // an interim answer (100), then the end
    InterimThenRefuse,  // an interim answer (100), then RST_STREAM REFUSED_STREAM; the connection stays
};

// The stream windows of origins: nginx's, and one that never holds a body back.
constexpr std::uint32_t NGINX_WINDOW = 64 * 1024;
constexpr std::uint32_t MEBIBYTE_WINDOW = 1024 * 1024;

class GoneHttp2Transport final : public upstream::Transport {
public:
    GoneHttp2Transport(H2Seen seen, H2Then then, std::uint32_t window, const asio::any_io_executor& executor)
        : seen_(seen), then_(then), window_(window), wake_(executor) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        if (!settings_sent_) {
            settings_sent_ = true;
            // INITIAL_WINDOW_SIZE, and 1 MiB more for the connection.
            auto u32 = [](std::uint32_t value) {
                return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                                   static_cast<char>(value >> 8), static_cast<char>(value)};
            };
            co_return asio::buffer_copy(buffer, asio::buffer(h2_frame(0x4, 0, 0, std::string("\x00\x04", 2) + u32(window_)) +
                                                             h2_frame(0x8, 0, 0, u32(MEBIBYTE_WINDOW))));
        }
        while (!triggered_ && !closed_) co_await wait();
        if (closed_) co_return std::size_t{0};
        if (!answered_) {
            answered_ = true;
            std::string frames;
            switch (then_) {
                case H2Then::GoawayCovering: frames = h2_frame(0x7, 0, 0, std::string("\0\0\0\x01\0\0\0\0", 8)); break;
                case H2Then::GoawayBelow: frames = h2_frame(0x7, 0, 0, std::string(8, '\0')); break;
                case H2Then::Refuse: frames = h2_frame(0x3, 0, 1, std::string("\0\0\0\x07", 4)); break;
                // :status 100, a literal field with the static table's name.
                case H2Then::InterimThenClose: frames = h2_frame(0x1, 0x4, 1, "\x08\x03" "100"); break;
                case H2Then::InterimThenRefuse:
                    frames = h2_frame(0x1, 0x4, 1, "\x08\x03" "100") + h2_frame(0x3, 0, 1, std::string("\0\0\0\x07", 4));
                    break;
                default: break;
            }
            if (!frames.empty()) co_return asio::buffer_copy(buffer, asio::buffer(frames));
        }
        // A refusal leaves the connection open.
        while ((then_ == H2Then::Refuse || then_ == H2Then::InterimThenRefuse) && !closed_) co_await wait();
        co_return std::size_t{0};
    }

    asio::awaitable<Result<void>> write_all(asio::const_buffer buffer) override {
        out_.append(static_cast<const char*>(buffer.data()), buffer.size());
        if (!preface_skipped_ && out_.size() >= 24) {
            out_.erase(0, 24);
            preface_skipped_ = true;
        }
        bool seen = false;
        while (preface_skipped_ && out_.size() >= 9) {
            const std::size_t length = static_cast<std::uint8_t>(out_[0]) << 16 | static_cast<std::uint8_t>(out_[1]) << 8 |
                                       static_cast<std::uint8_t>(out_[2]);
            if (out_.size() < 9 + length) break;
            const bool headers = out_[3] == 0x1, data = out_[3] == 0x0;
            const bool end = (headers || data) && (out_[4] & 0x1);
            if (data) data_bytes_ += length;
            switch (seen_) {
                case H2Seen::Headers: seen |= headers; break;
                case H2Seen::FirstData: seen |= data && length > 0; break;
                case H2Seen::End: seen |= end; break;
                case H2Seen::WindowSpent: seen |= end || data_bytes_ >= window_; break;
            }
            out_.erase(0, 9 + length);
        }
        if (seen && then_ == H2Then::FailWrite) {
            co_return std::unexpected(upstream::io_error(asio::error::broken_pipe, "write to upstream"));
        }
        if (seen && !triggered_) {
            triggered_ = true;
            wake_.cancel();
        }
        co_return Result<void>{};
    }

    bool idle_and_open() const override { return true; }
    void close() override {
        closed_ = true;
        wake_.cancel();
    }

private:
    asio::awaitable<void> wait() {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
    }

    H2Seen seen_;
    H2Then then_;
    std::uint32_t window_;
    asio::steady_timer wake_;
    std::string out_;
    std::uint64_t data_bytes_ = 0;
    bool preface_skipped_ = false;
    bool settings_sent_ = false;
    bool triggered_ = false;
    bool answered_ = false;
    bool closed_ = false;
};

struct GoneH2Case {
    const char* name;
    H2Seen seen;
    H2Then then;
    http::verb method;
    std::uint64_t body;  // bytes of a generated body; 0: none
    bool chunked;        // the body goes without a length
    bool client_left;    // the request's client has left when the origin acts
    bool sent_again;
    std::uint32_t window = MEBIBYTE_WINDOW;  // the stream window the origin grants
    friend void PrintTo(const GoneH2Case& c, std::ostream* out) { *out << c.name; }
};

class GonePooledHttp2Test : public Http2OriginTest, public ::testing::WithParamInterface<GoneH2Case> {};

// A shared connection that the origin leaves, or on which it refuses the
// request, as the request comes: the request goes once more on a new
// connection when the origin did not process it (with its whole body, as long
// as no more of it than what is kept went out), or when it may have but the
// method is idempotent and nothing of the body has been taken; never when its
// client has left. An interim answer is not the answer. The origin of the new
// connection echoes a body.
TEST_P(GonePooledHttp2Test, RequestGoesAgainOnANewConnectionOnlyWhenItMay) {
    const auto& c = GetParam();
    auto state = local_state();
    const auto roots = test_root_store();
    UpstreamClient client(ProxyConfig{}, state, roots);
    auto run = [&]() -> asio::awaitable<Exchange> {
        auto executor = co_await asio::this_coro::executor;
        auto gone = upstream::Http2Session::start(std::make_unique<GoneHttp2Transport>(c.seen, c.then, c.window, executor), executor);
        EXPECT_TRUE(gone);
        const upstream::PoolKey key{state.identity(), "direct", "https", "localhost", port, roots.get(), ""};
        upstream::ConnectionPool::of(executor).put_http2(key, nullptr, *gone);
        auto request = get(fmt::format("https://localhost:{}/hello", port), c.method);
        if (c.body > 0) {
            request.body = std::make_unique<GeneratedBody>(c.body);
            if (!c.chunked) request.content_length = c.body;
        }
        if (c.client_left) request.client_left = [] { return true; };
        co_return co_await exchange(client, std::move(request));
    };
    auto result = run_client(run());
    std::size_t established = 0;
    for (const auto& line : client_lines(*sink)) established += line.find("connection established") != std::string::npos;
    const auto warnings = warn_messages(*sink, UPSTREAM_LOG_TARGET);
    if (!c.sent_again) {
        ASSERT_FALSE(result.response);
        EXPECT_EQ(established, 1u);
        // The caller writes the failure's one WARN line, from the error,
        // which names the target.
        EXPECT_TRUE(warnings.empty()) << warnings[0];
        EXPECT_TRUE(result.response.error().message().starts_with("request to "))
            << result.response.error().full_chain();
        return;
    }
    ASSERT_TRUE(result.response) << result.response.error().full_chain();
    EXPECT_EQ(result.response->head.version(), 20u);
    EXPECT_EQ(result.response->head.result_int(), 200u);
    EXPECT_EQ(established, 2u);
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    ASSERT_TRUE(result.body) << result.body.error().full_chain();
    if (c.body > 0) {
        EXPECT_EQ(result.body->size, c.body);
        EXPECT_EQ(result.body->sha, generated_sha(c.body));
    } else if (c.method == http::verb::get) {
        EXPECT_EQ(result.body->text, "hello over h2");
    }
}

// Within what may have gone out of a body for sending it again, and past it.
constexpr std::uint64_t KEPT_BODY = 40000;
constexpr std::uint64_t UNKEPT_BODY = 100000;
constexpr std::uint64_t KIB_100 = 100 * 1024, MIB_1 = 1 << 20, MIB_8 = 8 << 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, GonePooledHttp2Test,
    ::testing::Values(
        GoneH2Case{"GetClosedBeforeItsAnswer", H2Seen::Headers, H2Then::Close, http::verb::get, 0, false, false, true},
        GoneH2Case{"PostWithoutBodyClosedBeforeItsAnswer", H2Seen::Headers, H2Then::Close, http::verb::post, 0, false,
                   false, false},
        GoneH2Case{"GetCoveredByGoaway", H2Seen::End, H2Then::GoawayCovering, http::verb::get, 0, false, false, true},
        GoneH2Case{"PostWithoutBodyCoveredByGoaway", H2Seen::End, H2Then::GoawayCovering, http::verb::post, 0, false,
                   false, false},
        GoneH2Case{"PostWithoutBodyLeftOutByGoaway", H2Seen::Headers, H2Then::GoawayBelow, http::verb::post, 0, false,
                   false, true},
        GoneH2Case{"PostLeftOutByGoawayAfterItsBody", H2Seen::End, H2Then::GoawayBelow, http::verb::post, KEPT_BODY,
                   false, false, true},
        GoneH2Case{"ChunkedPostLeftOutByGoawayAfterItsBody", H2Seen::End, H2Then::GoawayBelow, http::verb::post,
                   KEPT_BODY, true, false, true},
        GoneH2Case{"PostRefusedAsItsHeadersCame", H2Seen::Headers, H2Then::Refuse, http::verb::post, KEPT_BODY, false,
                   false, true},
        GoneH2Case{"PostRefusedAfterItsBody", H2Seen::End, H2Then::Refuse, http::verb::post, KEPT_BODY, false, false,
                   true},
        GoneH2Case{"PostPastWhatIsKeptLeftOutByGoaway", H2Seen::End, H2Then::GoawayBelow, http::verb::post, UNKEPT_BODY,
                   false, false, false},
        GoneH2Case{"PostClosedAfterItsBodyBegan", H2Seen::FirstData, H2Then::Close, http::verb::post, 7, false, false,
                   false},
        GoneH2Case{"PutClosedAfterItsBodyBegan", H2Seen::FirstData, H2Then::Close, http::verb::put, KEPT_BODY, false,
                   false, false},
        GoneH2Case{"GetWhoseHeadersCouldNotBeWritten", H2Seen::Headers, H2Then::FailWrite, http::verb::get, 0, false,
                   false, true},
        GoneH2Case{"PostWhoseHeadersCouldNotBeWritten", H2Seen::Headers, H2Then::FailWrite, http::verb::post, 7, false,
                   false, false},
        GoneH2Case{"GetClosedAfterAnInterimAnswer", H2Seen::Headers, H2Then::InterimThenClose, http::verb::get, 0, false,
                   false, true},
        GoneH2Case{"GetRefusedAfterAnInterimAnswer", H2Seen::Headers, H2Then::InterimThenRefuse, http::verb::get, 0,
                   false, false, true},
        GoneH2Case{"PostRefusedAfterAnInterimAnswer", H2Seen::Headers, H2Then::InterimThenRefuse, http::verb::post,
                   KEPT_BODY, false, false, true},
        // Refusals that come once nginx's stream window is spent: more has
        // been read of the body than went out. (Bodies of every size, with
        // and without a length, go through the harness in resend_test.)
        GoneH2Case{"Post100KiBRefusedOnceTheWindowIsSpent", H2Seen::WindowSpent, H2Then::Refuse, http::verb::post,
                   KIB_100, false, false, true, NGINX_WINDOW},
        GoneH2Case{"ChunkedPost1MiBRefusedOnceTheWindowIsSpent", H2Seen::WindowSpent, H2Then::Refuse, http::verb::post,
                   MIB_1, true, false, true, NGINX_WINDOW},
        GoneH2Case{"Post8MiBLeftOutByGoawayOnceTheWindowIsSpent", H2Seen::WindowSpent, H2Then::GoawayBelow,
                   http::verb::post, MIB_8, false, false, true, NGINX_WINDOW},
        // A wider window let more of the body out than may go again.
        GoneH2Case{"PostPastWhatIsKeptRefusedAfterItsBody", H2Seen::End, H2Then::Refuse, http::verb::post, UNKEPT_BODY,
                   false, false, false},
        GoneH2Case{"GetWhoseClientLeft", H2Seen::Headers, H2Then::Close, http::verb::get, 0, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    std::vector<std::string> extra;
    const char* cert;
    bool system_roots;  // verify against the system bundle, which lacks the test CA
    friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

class RefusedTlsOriginTest : public UpstreamClientTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTlsOriginTest, ConnectionStepFails) {
    std::uint16_t port = free_port();
    std::vector<std::string> argv{"openssl", "s_server", "-quiet", "-www", "-accept", fmt::format("127.0.0.1:{}", port),
                                  "-cert", testdata(std::string(GetParam().cert) + ".pem"), "-key",
                                  testdata(std::string(GetParam().cert) + ".key")};
    for (const auto& arg : GetParam().extra) argv.push_back(arg);
    ChildServer server(argv, port);
    ASSERT_TRUE(server.running());
    auto client = GetParam().system_roots ? UpstreamClient::direct(local_state())
                                          : UpstreamClient(ProxyConfig{}, local_state(), test_root_store());
    auto result = run_one(client, get(fmt::format("https://localhost:{}/", port)));
    ASSERT_FALSE(result.response);
    EXPECT_EQ(result.response.error().message(), fmt::format("connect to localhost:{}", port));
    EXPECT_EQ(client_lines(*sink).back(),
              level(log::Level::Debug) +
                  fmt::format(" HTTP upstream connection failed (target=localhost:{}, elapsed_ms=N)", port));
}

INSTANTIATE_TEST_SUITE_P(
    Origins, RefusedTlsOriginTest,
    ::testing::Values(RefusedCase{"certificate_names_another_host", {}, "wrong-name", false},
                      RefusedCase{"tls_1_1_only", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "origin", false},
                      RefusedCase{"chains_to_no_root", {}, "origin", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::network_proxy
