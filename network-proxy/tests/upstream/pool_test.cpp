// The upstream pool's bounds and the stream slots of shared HTTP/2
// connections, against loopback origins started here: the in-process
// HTTP/1.1 origin, nghttpd allowing one stream or none per connection, and a
// scripted HTTP/2 origin. Limits are set small for the tests through the
// pool's budget.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accept_loop.hpp"
#include "base/testing/scratch_dir.hpp"
#include "network_proxy/upstream.hpp"
#include "upstream/http2.hpp"
#include "upstream/pool.hpp"
#include "upstream/transport.hpp"
#include "../loopback_peers.hpp"
#include "../descriptor_ceiling.hpp"
#include "../mitm/h2_frame.hpp"
#include "../test_support.hpp"
#include "coroutine_warnings.hpp"
#include "upstream_test_support.hpp"

namespace qv::network_proxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using upstream::ConnectionPool;
using upstream::PoolBudget;
using upstream::PoolLimits;

NetworkProxyState local_state() {
    NetworkProxyConfig config = config_with_domains({"*"});
    config.allow_local_binding = true;
    return NetworkProxyState(ConfigState::build(std::move(config)), nullptr);
}

UpstreamRequest get(std::string target) {
    UpstreamRequest request;
    request.head.method(http::verb::get);
    request.head.target(target);
    request.head.version(11);
    return request;
}

// Waits (on the caller's context) until `done` holds, or `limit` passes.
// `done` is to be a named function object: GCC 12 destroys what a temporary
// converted for a coroutine's parameter holds once too often.
template <class Done>
asio::awaitable<bool> eventually(Done done, std::chrono::milliseconds limit = 5000ms) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        pause.expires_after(5ms);
        co_await pause.async_wait(use_tuple);
    }
    co_return done();
}

bool eventually_here(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
}

// `count` GETs of `target` at once: every answer's head first, each holding
// its connection until then, then every body to its end. Answers how many
// bodies came whole.
asio::awaitable<int> gets_at_once(const UpstreamClient& client, std::string target, int count,
                                  std::uint64_t size) {
    auto executor = co_await asio::this_coro::executor;
    auto responses = std::make_shared<std::vector<std::optional<Result<UpstreamResponse>>>>(count);
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(executor, [&client, target, responses, i]() -> asio::awaitable<void> {
            (*responses)[i] = co_await client.serve(get(target));
        }, asio::detached);
    }
    const auto all_answered = [responses] {
        return std::ranges::all_of(*responses, [](const auto& response) { return response.has_value(); });
    };
    co_await eventually(all_answered);
    int whole = 0;
    for (auto& response : *responses) {
        if (!response || !*response || !(*response)->body) continue;
        auto body = co_await drain(*(*response)->body);
        whole += body && body->size == size ? 1 : 0;
    }
    co_return whole;
}

class PoolBoundsTest : public ::testing::Test {
protected:
    std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped{sink};
    EnvGuard env{{"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}};
};

// Beyond the bound for one origin the oldest idle connection to it closes;
// beyond the bound in all, the oldest of every pool sharing the budget.
TEST_F(PoolBoundsTest, IdleHttp1ConnectionsAreBoundedPerOriginAndInAll) {
    TestOrigin a, b;
    auto budget = std::make_shared<PoolBudget>(PoolLimits{.http1_per_origin = 2, .http2_per_origin = 1, .total = 3});
    asio::io_context first, second;
    auto& first_pool = asio::make_service<ConnectionPool>(first, upstream::IDLE_TIMEOUT, budget);
    auto& second_pool = asio::make_service<ConnectionPool>(second, upstream::IDLE_TIMEOUT, budget);
    auto client = UpstreamClient::direct(local_state());

    auto four = run_on(first, gets_at_once(client, fmt::format("http://127.0.0.1:{}/bytes/100", a.port()), 4, 100));
    ASSERT_EQ(four, 4);
    EXPECT_EQ(a.connections(), 4);
    EXPECT_EQ(first_pool.kept(), 2u);
    EXPECT_TRUE(eventually_here([&] { return a.connections_ended() == 2; })) << a.connections_ended();

    auto two = run_on(second, gets_at_once(client, fmt::format("http://127.0.0.1:{}/bytes/100", b.port()), 2, 100));
    ASSERT_EQ(two, 2);
    EXPECT_EQ(second_pool.kept(), 2u);
    EXPECT_EQ(first_pool.kept(), 1u);
    EXPECT_EQ(budget->kept(), 3u);
    EXPECT_TRUE(eventually_here([&] { return a.connections_ended() == 3; })) << a.connections_ended();
    EXPECT_EQ(b.connections_ended(), 0);

    // What is kept is still used: one more GET to each origin dials nothing.
    EXPECT_EQ(run_on(first, gets_at_once(client, fmt::format("http://127.0.0.1:{}/bytes/100", a.port()), 1, 100)), 1);
    EXPECT_EQ(run_on(second, gets_at_once(client, fmt::format("http://127.0.0.1:{}/bytes/100", b.port()), 1, 100)), 1);
    EXPECT_EQ(a.connections(), 4);
    EXPECT_EQ(b.connections(), 2);
}

// Relays each connection to an origin, counting those whose client side is
// still open.
class CountingRelay {
public:
    explicit CountingRelay(std::uint16_t origin_port)
        : server_([this, origin_port](int client) { relay(client, origin_port); }) {}
    std::uint16_t port() const { return server_.port(); }
    int open() const { return open_.load(); }

private:
    void relay(int client, std::uint16_t origin_port) {
        ++open_;
        const int origin = connect_loopback(origin_port, 60);
        std::thread back([&] {
            copy(origin, client);
            ::shutdown(client, SHUT_WR);
        });
        copy(client, origin);
        --open_;
        ::shutdown(origin, SHUT_WR);
        back.join();
        ::close(origin);
        ::close(client);
    }

    static void copy(int from, int to) {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const auto n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            for (ssize_t sent = 0; sent < n;) {
                const auto m = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) return;
                sent += m;
            }
        }
    }

    std::atomic<int> open_{0};
    ThreadedServer server_;  // last: its threads use the members above
};

class StreamSlotTest : public PoolBoundsTest {
protected:
    // nghttpd allowing `streams` streams per connection, with /hello and a
    // body larger than a stream's window, /big.
    std::unique_ptr<ChildServer> start_origin(int streams) {
        std::ofstream(docs.path() + "/hello") << "hello over h2";
        std::ofstream(docs.path() + "/big", std::ios::binary) << std::string(std::size_t{1} << 20, 'x');
        auto server = std::make_unique<ChildServer>(
            std::vector<std::string>{"nghttpd", "-a", "127.0.0.1", "-m", std::to_string(streams), "-d", docs.path(),
                                     std::to_string(port), testdata("origin.key"), testdata("origin.pem")},
            port);
        EXPECT_TRUE(server->running());
        return server;
    }

    test_support::ScratchDir docs{std::filesystem::temp_directory_path(), "qv-pool"};
    std::uint16_t port = free_port();
};

// An HTTP/2 origin as a scripted peer that allows one stream per connection:
// it answers the head of the first request and nothing more.
class OneStreamTransport final : public upstream::Transport {
public:
    explicit OneStreamTransport(const asio::any_io_executor& executor) : wake_(executor) {}

    // Gives the connection's strand work to do, as a busy connection's has,
    // so that a request's hop onto it waits behind that.
    void keep_strand_busy() { asio::post(*strand_, [] {}); }
    // The origin's SETTINGS have been read.
    bool settings_read() const { return strand_.has_value(); }

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        if (!settings_sent_) {
            strand_ = co_await asio::this_coro::executor;
            settings_sent_ = true;
            // SETTINGS_MAX_CONCURRENT_STREAMS 1.
            co_return asio::buffer_copy(buffer, asio::buffer(h2_frame(0x4, 0, 0, std::string("\0\x03\0\0\0\x01", 6))));
        }
        while (!closed_ && pending_.empty()) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(use_tuple);
        }
        if (closed_) co_return std::size_t{0};
        const std::size_t count = asio::buffer_copy(buffer, asio::buffer(pending_));
        pending_.erase(0, count);
        co_return count;
    }

    asio::awaitable<Result<void>> write_all(asio::const_buffer buffer) override {
        out_.append(static_cast<const char*>(buffer.data()), buffer.size());
        if (!preface_skipped_ && out_.size() >= 24) {
            out_.erase(0, 24);
            preface_skipped_ = true;
        }
        while (preface_skipped_ && out_.size() >= 9) {
            const std::size_t length = static_cast<std::uint8_t>(out_[0]) << 16 | static_cast<std::uint8_t>(out_[1]) << 8 |
                                       static_cast<std::uint8_t>(out_[2]);
            if (out_.size() < 9 + length) break;
            if (out_[3] == 0x1 && !answered_) {
                answered_ = true;
                // :status 200, the static table's entry 8; the body never comes.
                pending_ += h2_frame(0x1, 0x4, static_cast<std::uint32_t>(static_cast<std::uint8_t>(out_[8])), "\x88");
                wake_.cancel();
            }
            out_.erase(0, 9 + length);
        }
        co_return Result<void>{};
    }

    bool idle_and_open() const override { return !closed_; }
    void close() override {
        closed_ = true;
        wake_.cancel();
    }

private:
    asio::steady_timer wake_;
    std::optional<asio::any_io_executor> strand_;
    std::string out_;
    std::string pending_;
    bool preface_skipped_ = false;
    bool settings_sent_ = false;
    bool answered_ = false;
    bool closed_ = false;
};

// Requests that come together for an origin allowing one stream per
// connection, while its shared connection's strand is busy, each get a
// stream of their own: none is put on the connection whose one stream
// another client holds (and does not read), where it would wait for that
// stream to end. The connections dialled beside the full one close once
// their streams end; the pool keeps its bound.
TEST_F(StreamSlotTest, RequestsStartedTogetherNeverWaitForAnotherClientsStream) {
    auto origin = start_origin(1);
    CountingRelay relay(port);
    auto state = local_state();
    const auto roots = test_root_store();
    auto budget = std::make_shared<PoolBudget>(PoolLimits{.http1_per_origin = 2, .http2_per_origin = 2, .total = 100});
    asio::io_context context;
    auto& pool = asio::make_service<ConnectionPool>(context, upstream::IDLE_TIMEOUT, budget);
    UpstreamClient client(ProxyConfig{}, state, roots);
    constexpr int TOGETHER = 6;
    struct Outcome {
        int heads = 0;
        int dialled = 0;
        bool closed_after = false;
    };
    auto run = [&]() -> asio::awaitable<Outcome> {
        Outcome out;
        auto executor = co_await asio::this_coro::executor;
        auto transport = std::make_unique<OneStreamTransport>(executor);
        auto* scripted = transport.get();
        auto shared = upstream::Http2Session::start(std::move(transport), executor);
        EXPECT_TRUE(shared);
        const upstream::PoolKey key{state.identity(), "direct", "https", "localhost", relay.port(), roots.get(), ""};
        (void)pool.put_http2(key, nullptr, *shared);
        // Once the origin's SETTINGS have come, each request chooses a
        // connection as it starts, before any of them has gone on to its
        // connection's strand.
        const auto settings_read = [scripted] { return scripted->settings_read(); };
        co_await eventually(settings_read);
        scripted->keep_strand_busy();
        auto responses = std::make_shared<std::vector<std::optional<Result<UpstreamResponse>>>>(TOGETHER);
        for (int i = 0; i < TOGETHER; ++i) {
            asio::co_spawn(executor, [&, responses, i]() -> asio::awaitable<void> {
                (*responses)[i] = co_await client.serve(get(fmt::format("https://localhost:{}/big", relay.port())));
            }, asio::detached);
        }
        const auto all_answered = [responses] {
            return std::ranges::all_of(*responses, [](const auto& response) { return response.has_value(); });
        };
        co_await eventually(all_answered);
        for (const auto& response : *responses) out.heads += response && *response ? 1 : 0;
        out.dialled = relay.open();
        // The clients leave without reading. Of the connections dialled, the
        // pool keeps one beside the scripted one.
        for (auto& response : *responses) response.reset();
        const auto closed = [&] { return relay.open() <= 1; };
        out.closed_after = co_await eventually(closed);
        context.stop();
        co_return out;
    };
    auto outcome = run_on(context, run(), 20s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->heads, TOGETHER) << "requests waited behind another client's stream";
    EXPECT_EQ(outcome->dialled, TOGETHER - 1);
    EXPECT_TRUE(outcome->closed_after) << relay.open() << " connections still open";
    EXPECT_LE(pool.kept(), 2u);
}

// With the total reached, a connection that comes back for an origin at its
// own bound needs no place of the total: an HTTP/1.1 one takes the place of
// the origin's oldest idle one, an HTTP/2 one is not kept. Either way no
// other origin's idle connection gives way for it, not even the oldest of
// all.
TEST_F(PoolBoundsTest, OriginAtItsBoundLeavesOtherOriginsIdleConnectionsAlone) {
    struct Case {
        const char* name;
        bool http2;  // the origin keeps shared HTTP/2 connections; else idle HTTP/1.1 ones
    };
    for (const Case c : {Case{"Http1", false}, Case{"Http2", true}}) {
        SCOPED_TRACE(c.name);
        TestOrigin a, b;
        auto budget = std::make_shared<PoolBudget>(PoolLimits{.http1_per_origin = 1, .http2_per_origin = 1, .total = 2});
        asio::io_context context;
        auto& pool = asio::make_service<ConnectionPool>(context, upstream::IDLE_TIMEOUT, budget);
        const auto state = local_state();
        const auto client = UpstreamClient::direct(state);
        const std::string other = fmt::format("http://127.0.0.1:{}/bytes/10", b.port());
        ASSERT_EQ(run_on(context, gets_at_once(client, other, 1, 10)), 1);
        if (!c.http2) {
            // Both dialled; the first back fills the origin's bound and the
            // total, the second comes back at both.
            ASSERT_EQ(run_on(context, gets_at_once(client, fmt::format("http://127.0.0.1:{}/bytes/10", a.port()), 2, 10)),
                      2);
            EXPECT_TRUE(eventually_here([&] { return a.connections_ended() == 1; })) << a.connections_ended();
        } else {
            auto put_two = [&]() -> asio::awaitable<bool> {
                auto executor = co_await asio::this_coro::executor;
                const upstream::PoolKey key{state.identity(), "direct", "https", "localhost", a.port(), nullptr, ""};
                for (int i = 0; i < 2; ++i) {
                    auto session = upstream::Http2Session::start(std::make_unique<OneStreamTransport>(executor), executor);
                    if (!session) co_return false;
                    (void)pool.put_http2(key, nullptr, *session);
                }
                co_return true;
            };
            ASSERT_EQ(run_on(context, put_two()), true);
        }
        EXPECT_EQ(pool.kept(), 2u);
        EXPECT_EQ(budget->kept(), 2u);
        // The other origin's connection is still there, and used.
        EXPECT_EQ(run_on(context, gets_at_once(client, other, 1, 10)), 1);
        EXPECT_EQ(b.connections(), 1);
        EXPECT_EQ(b.connections_ended(), 0);
    }
}

// An HTTP/2 origin as a scripted peer: once the client's preface has come,
// its SETTINGS allow no stream at all; it answers nothing else. A request
// that chose the connection before that is on its way to the connection's
// strand when they come.
class NoStreamsTransport final : public upstream::Transport {
public:
    explicit NoStreamsTransport(const asio::any_io_executor& executor) : wake_(executor) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        while (!closed_ && (!written_ || settings_sent_)) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(use_tuple);
        }
        if (closed_) co_return std::size_t{0};
        settings_sent_ = true;
        // SETTINGS_MAX_CONCURRENT_STREAMS 0.
        co_return asio::buffer_copy(buffer, asio::buffer(h2_frame(0x4, 0, 0, std::string("\0\x03\0\0\0\0", 6))));
    }
    asio::awaitable<Result<void>> write_all(asio::const_buffer) override {
        written_ = true;
        wake_.cancel();
        co_return Result<void>{};
    }
    bool idle_and_open() const override { return !closed_; }
    void close() override {
        closed_ = true;
        wake_.cancel();
    }

private:
    asio::steady_timer wake_;
    bool written_ = false;
    bool settings_sent_ = false;
    bool closed_ = false;
};

struct NoStreamCase {
    const char* name;
    bool shared;  // first offered a shared connection whose origin has said so; else dialled
    friend void PrintTo(const NoStreamCase& c, std::ostream* out) { *out << c.name; }
};

class NoStreamTest : public StreamSlotTest, public ::testing::WithParamInterface<NoStreamCase> {};

// An origin that allows no stream (SETTINGS_MAX_CONCURRENT_STREAMS 0): the
// request fails at once, whether its SETTINGS come before the request's
// HEADERS would go or after. On a shared connection it is a request the
// origin did not process, and goes once more on a new connection (which
// fails the same way).
TEST_P(NoStreamTest, RequestGetsItsErrorAtOnce) {
    const auto& c = GetParam();
    auto origin = start_origin(0);
    auto state = local_state();
    const auto roots = test_root_store();
    UpstreamClient client(ProxyConfig{}, state, roots);
    // A fresh connection is a race between the origin's SETTINGS and the
    // request's HEADERS: it is run a few times.
    const int rounds = c.shared ? 1 : 8;
    for (int round = 0; round < rounds; ++round) {
        sink->clear();
        asio::io_context context;
        asio::make_service<ConnectionPool>(context, upstream::IDLE_TIMEOUT, std::make_shared<PoolBudget>(PoolLimits{}));
        auto run = [&]() -> asio::awaitable<bool> {
            auto executor = co_await asio::this_coro::executor;
            if (c.shared) {
                auto session = upstream::Http2Session::start(std::make_unique<NoStreamsTransport>(executor), executor);
                EXPECT_TRUE(session);
                const upstream::PoolKey key{state.identity(), "direct", "https", "localhost", port, roots.get(), ""};
                (void)ConnectionPool::of(executor).put_http2(key, nullptr, *session);
            }
            auto response = co_await client.serve(get(fmt::format("https://localhost:{}/hello", port)));
            EXPECT_FALSE(response);
            co_return !response;
        };
        const auto started = std::chrono::steady_clock::now();
        auto failed = run_on(context, run(), 5s);
        ASSERT_TRUE(failed) << "round " << round << ": no answer";
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        std::size_t established = 0;
        for (const auto& record : sink->records_for(UPSTREAM_LOG_TARGET)) {
            established += record.message.find("connection established") != std::string::npos;
        }
        EXPECT_EQ(established, c.shared ? 2u : 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Connections, NoStreamTest,
                         ::testing::Values(NoStreamCase{"Dialled", false}, NoStreamCase{"Shared", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShortageCase {
    const char* name;
    bool accept;  // the descriptor is wanted by the listener; else by an upstream dial
    friend void PrintTo(const ShortageCase& c, std::ostream* out) { *out << c.name; }
};

class DescriptorShortageTest : public StreamSlotTest, public ::testing::WithParamInterface<ShortageCase> {};

// With every descriptor taken, idle kept connections give way to what a
// client asked for: an upstream dial of an accepted request, or the accept
// of a client's connection.
TEST_P(DescriptorShortageTest, IdleConnectionsGiveWayToARequest) {
    const auto& c = GetParam();
    auto origin = start_origin(100);
    TestOrigin idle_origin;
    UpstreamClient client(ProxyConfig{}, local_state(), test_root_store());
    const std::string target = fmt::format("https://127.0.0.1:{}/hello", port);
    {
        // Whatever TLS reads once (its configuration) is read before the
        // descriptors run out, by a context whose pool goes with it.
        asio::io_context warm;
        auto warmed = run_on(warm, [&]() -> asio::awaitable<bool> {
            auto response = co_await client.serve(get(target));
            co_return response && response->head.result_int() == 200;
        }());
        ASSERT_TRUE(warmed && *warmed);
    }
    // The pool of the process's budget keeps three idle connections; a
    // fourth is given up first with descriptors to spare, so that giving one
    // up is nothing new under the shortage: the undefined-behaviour
    // sanitizer checks a type it meets for the first time through a pipe,
    // which it cannot make then, and reports the check as a fault.
    asio::io_context context;
    auto& pool = ConnectionPool::of(context.get_executor());
    ASSERT_EQ(run_on(context, gets_at_once(client, fmt::format("http://127.0.0.1:{}/bytes/10", idle_origin.port()), 4, 10)),
              4);
    ASSERT_EQ(run_on(context, upstream::give_up_idle_connections(*PoolBudget::process(), 1)), true);
    ASSERT_EQ(pool.kept(), 3u);

    if (!c.accept) {
        std::optional<bool> answered;
        {
            DescriptorCeiling exhausted;
            answered = run_on(context, [&]() -> asio::awaitable<bool> {
                auto response = co_await client.serve(get(target));
                EXPECT_TRUE(response) << response.error().full_chain();
                if (!response || !response->body) co_return false;
                auto body = co_await drain(*response->body);
                co_return body && body->text == "hello over h2";
            }(), 5s);
        }
        EXPECT_EQ(answered, true);
    } else {
        auto listener = open_tcp_listener(context.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        ASSERT_TRUE(listener);
        const std::uint16_t listener_port = listener->local_endpoint().port();
        asio::co_spawn(context,
                       run_accept_loop(*listener, "test::listener", "Test proxy",
                                       [](tcp::socket socket) -> asio::awaitable<void> {
                                           co_await asio::async_write(socket, asio::buffer("ok", 2), use_tuple);
                                       }),
                       asio::detached);
        context.restart();
        std::thread runner([&] { context.run_for(10s); });
        {
            // One client served before, for the same reason.
            RawClient first(listener_port);
            EXPECT_EQ(first.read_all(), "ok");
        }
        // Made before the descriptors run out: connecting takes none.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got(2, '\0');
        {
            DescriptorCeiling exhausted;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(listener_port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            const ssize_t n = connected ? ::recv(fd, got.data(), got.size(), MSG_WAITALL) : -1;
            got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, n)));
        }
        ::close(fd);
        context.stop();
        runner.join();
        EXPECT_EQ(got, "ok") << "the client was not accepted";
    }
    EXPECT_LT(pool.kept(), 3u);
    EXPECT_TRUE(eventually_here([&] { return idle_origin.connections_ended() >= 1; }));
}

INSTANTIATE_TEST_SUITE_P(Wants, DescriptorShortageTest,
                         ::testing::Values(ShortageCase{"UpstreamDial", false}, ShortageCase{"Accept", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::network_proxy
