// The attribution frame reader and the binding over real loopback sockets.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "network_proxy/attribution.hpp"
#include "network_proxy/socket_util.hpp"
#include "test_support.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs `operation` on `context`, which owns the sockets it uses.
template <class T>
T run_on(asio::io_context& context, asio::awaitable<T> operation) {
    // The lambda holds `out` and `operation` by reference, so when no result comes in time the
    // test aborts rather than return with the coroutine still pointing into this frame.
    std::optional<T> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
                   asio::detached);
    context.run_for(std::chrono::seconds(20));
    // restart lets the same context be run again later, as RegistryIsConsultedForEveryConnection
    // does with two connections on one context.
    context.restart();
    if (!out) {
        ADD_FAILURE() << "operation did not finish in time";
        std::abort();
    }
    return std::move(*out);
}

// Magic, a two-byte big-endian length, then the token. `declared` may differ from the token's size
// to build broken frames: frame("abc", 5) declares 5 and sends 3, and frame("", 65535) sends
// length bytes 0xff 0xff with no token.
std::string frame(std::string_view token, std::size_t declared) {
    std::string out(reinterpret_cast<const char*>(ATTRIBUTION_MAGIC.data()), ATTRIBUTION_MAGIC.size());
    out += static_cast<char>((declared >> 8) & 0xff);
    out += static_cast<char>(declared & 0xff);
    out += token;
    return out;
}
std::string frame(std::string_view token) { return frame(token, token.size()); }

// A connected pair on loopback: `client` blocking on its own context, `server`
// on the context the reader runs on.
struct SocketPair {
    // The client has its own context and only makes blocking calls, so it needs no loop to be
    // running.
    asio::io_context client_context;
    tcp::socket client{client_context};
    tcp::socket server;

    explicit SocketPair(asio::io_context& server_context) : server(server_context) {
        // Port 0 takes a free port. The blocking connect completes against the listen backlog, so
        // connect and then accept work on one thread.
        tcp::acceptor acceptor(server_context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    void send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }
    void close_sending() { client.shutdown(tcp::socket::shutdown_send); }
};

// What the reader answered, flattened for comparison.
struct Outcome {
    std::optional<std::string> token;
    std::optional<IoErrorKind> kind;
    std::string text;
    std::string rest;  // what the connection still held afterwards
};

// With `close_after` the client's sending side is shut, so a short frame ends in end of stream
// rather than in the reader's deadline.
Outcome read_frame(std::string_view sent, bool close_after) {
    asio::io_context context;
    SocketPair pair(context);
    pair.send(sent);
    if (close_after) pair.close_sending();
    Outcome outcome;
    auto read = run_on(context, read_attribution_token(pair.server));
    if (!read) {
        outcome.kind = read.error().io_kind();
        outcome.text = read.error().message();
    } else {
        outcome.token = *read;
    }
    // After a success the rest of the stream is drained, to show the reader took exactly the frame
    // and nothing after it; shutting the client's sending side makes the loop end at end of
    // stream.
    if (!outcome.kind) {
        pair.close_sending();
        boost::system::error_code ec;
        std::array<char, 512> buffer;
        for (;;) {
            const auto n = pair.server.read_some(asio::buffer(buffer), ec);
            if (ec) break;
            outcome.rest.append(buffer.data(), n);
        }
    }
    return outcome;
}

struct FrameCase {
    const char* name;
    std::string sent;
    std::optional<std::string> token;  // expected token
    std::optional<IoErrorKind> kind;   // expected error kind
    std::string text;                  // expected error text
    std::string rest;                  // expected unread bytes after success
    friend void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }
};

class AttributionFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(AttributionFrameTest, ReadsExactlyTheFrame) {
    const FrameCase& c = GetParam();
    const Outcome outcome = read_frame(c.sent, true);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.token, c.token);
    // `rest` is compared only on success, since the error cases leave it empty.
    if (!c.kind) {
        EXPECT_EQ(outcome.rest, c.rest);
    }
}

// 128 is the longest token accepted: the length_129 case is refused.
const std::string TOKEN_128(128, 't');

// A stream that does not begin with NUL passes untouched (http_without_frame), while one that
// begins with NUL must be a whole frame (nul_then_http). The end-of-stream texts differ by stage:
// "early eof" inside the magic and the token, "unexpected end of file" inside the length, and
// "empty proxy connection" when nothing came at all.
INSTANTIATE_TEST_SUITE_P(
    Frames, AttributionFrameTest,
    ::testing::Values(
        FrameCase{"http_without_frame", "GET / HTTP/1.1\r\n", std::nullopt, std::nullopt, "", "GET / HTTP/1.1\r\n"},
        FrameCase{"socks5_without_frame", "\x05\x01\x00", std::nullopt, std::nullopt, "", "\x05\x01\x00"},
        FrameCase{"token_then_request_in_one_segment", frame("tok-1") + "CONNECT a:443 HTTP/1.1\r\n", "tok-1",
                  std::nullopt, "", "CONNECT a:443 HTTP/1.1\r\n"},
        FrameCase{"length_one", frame("x"), "x", std::nullopt, "", ""},
        FrameCase{"length_128", frame(TOKEN_128), TOKEN_128, std::nullopt, "", ""},
        FrameCase{"spaces_and_controls_kept", frame(" a\tb\x01 "), " a\tb\x01 ", std::nullopt, "", ""},
        FrameCase{"length_zero", frame("", 0) + "abc", std::nullopt, IoErrorKind::InvalidData,
                  "invalid network proxy attribution token length", ""},
        FrameCase{"length_129", frame(std::string(129, 'a')), std::nullopt, IoErrorKind::InvalidData,
                  "invalid network proxy attribution token length", ""},
        FrameCase{"length_65535", frame("", 65535), std::nullopt, IoErrorKind::InvalidData,
                  "invalid network proxy attribution token length", ""},
        FrameCase{"magic_last_character", std::string("\0LMXPXY2\0\1a", 11), std::nullopt, IoErrorKind::InvalidData,
                  "invalid network proxy attribution frame", ""},
        FrameCase{"nul_then_http", std::string("\0GET / HTTP/1.1", 15), std::nullopt, IoErrorKind::InvalidData,
                  "invalid network proxy attribution frame", ""},
        FrameCase{"token_not_utf8", frame("\xff"), std::nullopt, IoErrorKind::InvalidData,
                  "network proxy attribution token is not UTF-8", ""},
        FrameCase{"eof_inside_magic", std::string("\0LMXP", 5), std::nullopt, IoErrorKind::UnexpectedEof,
                  "early eof", ""},
        FrameCase{"eof_inside_length", frame("").substr(0, 9), std::nullopt, IoErrorKind::UnexpectedEof,
                  "unexpected end of file", ""},
        FrameCase{"eof_inside_token", frame("abc", 5), std::nullopt, IoErrorKind::UnexpectedEof, "early eof", ""},
        FrameCase{"empty_connection", "", std::nullopt, IoErrorKind::UnexpectedEof, "empty proxy connection", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The sending side stays open, so the reader waits after the NUL until its deadline; 2900 ms
// leaves slack for the timer under three seconds.
TEST(AttributionFrameTiming, LoneNulByteTimesOutAfterThreeSeconds) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = read_frame(std::string(1, '\0'), false);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.kind, IoErrorKind::TimedOut);
    EXPECT_EQ(outcome.text, "network proxy attribution frame timed out");
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
}

// Each byte arrives in its own segment 20 ms apart, so the reader must gather the frame over
// several reads; the trailing "X" must still be in the socket afterwards.
TEST(AttributionFrameTiming, FrameArrivingByteByByteWithinTheLimitIsAccepted) {
    asio::io_context context;
    SocketPair pair(context);
    const std::string sent = frame("slow") + "X";
    // The writer blocks on the client's own context while the main thread runs `context` inside
    // run_on.
    std::thread writer([&] {
        for (char c : sent) {
            pair.send(std::string_view(&c, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto token = run_on(context, read_attribution_token(pair.server));
    writer.join();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, std::optional<std::string>("slow"));
    char next = 0;
    asio::read(pair.server, asio::buffer(&next, 1));
    EXPECT_EQ(next, 'X');
}

// ---- a deadline that fires as the frame completes ---------------------------

// Work handed to a HeldExecutor waits in this queue until the test runs it.
using HeldJobs = std::deque<std::move_only_function<void()>>;

// An executor over an io_context that holds back everything submitted to it:
// a stalled strand. A socket made on it completes its reads through the
// awaiting coroutine's executor, while its timers' handlers wait here.
struct HeldExecutor {
    asio::io_context* context;
    HeldJobs* jobs;

    // Answering with the io_context lets a socket built on this executor find that context's
    // services.
    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
    // Reporting blocking.never and returning itself from require meet what any_io_executor asks of
    // an executor; execute only queues the work, so nothing ever runs inline.
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    HeldExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
    template <class F>
    void execute(F&& f) const {
        jobs->emplace_back(std::forward<F>(f));
    }
    bool operator==(const HeldExecutor&) const noexcept = default;
};

// Drives the race deterministically: the frame's deadline expires (its
// handler is held back, as on a busy strand) while the reader waits for the
// token's last byte; that byte then arrives and the reader returns; only then
// does the deadline's handler run. It must find nothing left to act on: the
// connection goes on reading (or is already gone) untouched.
struct DeadlineRace {
    enum class After { ReadOn, DestroySocket };

    asio::io_context context;
    HeldJobs held;
    asio::io_context client_context;
    tcp::socket client{client_context};
    std::unique_ptr<tcp::socket> server;

    DeadlineRace() {
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        // The socket lives on the held executor, and the acceptor on `context` fills it, since
        // both share the one io_context.
        server = std::make_unique<tcp::socket>(asio::any_io_executor(HeldExecutor{&context, &held}));
        acceptor.accept(*server);
    }

    // Serves `context` until `done` holds, for at most ten seconds.
    void serve_until(const std::function<bool()>& done) {
        // Runs in slices of 10 ms so `done` is checked often; restart is needed each time because
        // run_one_for leaves the context stopped once it runs out of work.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < limit) {
            context.restart();
            context.run_one_for(std::chrono::milliseconds(10));
        }
        if (!done()) {
            ADD_FAILURE() << "the race did not reach its next step";
            std::abort();
        }
    }

    void run(After after) {
        const std::string sent = frame("t");
        // Everything but the token's last byte goes first, so the reader is left waiting inside
        // the frame when the deadline falls due.
        asio::write(client, asio::buffer(sent.data(), sent.size() - 1));

        std::optional<Result<std::optional<std::string>>> read;
        std::optional<boost::system::error_code> next_error;
        std::array<char, 4> next{};
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                // The deadline is due at once; its handler waits in `held`.
                read.emplace(co_await read_attribution_token(*server, std::chrono::seconds(0)));
                if (after == After::DestroySocket) {
                    // The socket is destroyed right after the reader returns, before the held
                    // deadline handler gets to run.
                    server.reset();
                    co_return;
                }
                auto [ec, n] = co_await asio::async_read(*server, asio::buffer(next), asio::as_tuple(asio::use_awaitable));
                next_error = ec;
            },
            asio::detached);

        // A job in `held` means the deadline has expired and its handler is parked.
        serve_until([&] { return !held.empty(); });
        ASSERT_FALSE(read.has_value()) << "the reader returned before the token's last byte came";

        // The last byte completes the frame while the deadline handler is still held back.
        asio::write(client, asio::buffer(sent.data() + sent.size() - 1, 1));
        serve_until([&] { return read.has_value(); });
        ASSERT_TRUE(read->has_value()) << read->error().full_chain();
        EXPECT_EQ(**read, std::optional<std::string>("t"));

        // The late handler runs now: after the reader returned, while the
        // connection's next read waits (or after the socket is gone).
        while (!held.empty()) {
            auto job = std::move(held.front());
            held.pop_front();
            job();
        }
        if (after == After::DestroySocket) return;

        // Four bytes fill `next`, so async_read completes only if the read was left alone by the
        // late handler.
        asio::write(client, asio::buffer(std::string_view("NEXT")));
        serve_until([&] { return next_error.has_value(); });
        EXPECT_FALSE(*next_error) << "the deadline cancelled the next protocol's read: " << next_error->message();
        EXPECT_EQ(std::string(next.data(), next.size()), "NEXT");
    }
};

TEST(AttributionFrameDeadline, FiringAsTheFrameCompletesLeavesTheNextReadAlone) {
    DeadlineRace race;
    race.run(DeadlineRace::After::ReadOn);
}

// Under the address sanitizer this is where a handler that kept the socket
// would read freed memory.
TEST(AttributionFrameDeadline, FiringAfterTheConnectionIsGoneTouchesNothing) {
    DeadlineRace race;
    race.run(DeadlineRace::After::DestroySocket);
}

// ---- binding --------------------------------------------------------------

struct BindingCase {
    const char* name;
    std::optional<std::string> expected_environment;
    std::optional<std::string> token;  // framed when present
    // Outcome: the ids of the connection's state, or the refusal text.
    std::optional<std::string> environment_id;
    std::optional<std::string> execution_id;
    std::string refusal;
    friend void PrintTo(const BindingCase& c, std::ostream* out) { *out << c.name; }
};

class BindConnectionAttributionTest : public ::testing::TestWithParam<BindingCase> {};

TEST_P(BindConnectionAttributionTest, ChoosesTheConnectionState) {
    const BindingCase& c = GetParam();
    // Two tokens in two environments, so a binding can be tested against a token of its own
    // environment and of another.
    NetworkProxyState base(ConfigState::build(testing::config_with_domains({"*"})),
                           std::make_shared<StaticConfigReloader>());
    base.register_execution("tok-a", {"env-a", "exec-a"});
    base.register_execution("tok-b", {"env-b", "exec-b"});
    // An empty expected environment makes the binding take a token of any environment, as in
    // listener_without_environment_takes_any.
    const BindConnectionAttribution binding(base, c.expected_environment);

    asio::io_context context;
    SocketPair pair(context);
    // "GET" follows the frame so the test can check that the binding consumed the frame alone.
    pair.send((c.token ? frame(*c.token) : std::string()) + "GET");
    auto result = run_on(context, binding.attribute(pair.server));
    if (!c.refusal.empty()) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.refusal);
        EXPECT_EQ(result.error().io_kind(), IoErrorKind::PermissionDenied);
        // A refusal closes the server's socket without writing anything.
        EXPECT_FALSE(pair.server.is_open());
        // Nothing was written: the client reads end of stream at once.
        char byte = 0;
        boost::system::error_code ec;
        pair.client.read_some(asio::buffer(&byte, 1), ec);
        // Either end of stream or a reset is accepted, since the server closed with "GET" still
        // unread.
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error().full_chain();
    EXPECT_EQ(result->environment_id(), c.environment_id);
    EXPECT_EQ(result->execution_id(), c.execution_id);
    // The answer is a state for the connection; the shared base state gains no environment of its
    // own.
    EXPECT_FALSE(base.environment_id().has_value());
    std::array<char, 3> rest{};
    asio::read(pair.server, asio::buffer(rest));
    EXPECT_EQ(std::string(rest.data(), 3), "GET");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindConnectionAttributionTest,
    ::testing::Values(
        BindingCase{"no_frame_on_environment_listener", "env-a", std::nullopt, std::nullopt, std::nullopt, ""},
        BindingCase{"token_of_the_listener_environment", "env-a", "tok-a", "env-a", "exec-a", ""},
        BindingCase{"token_of_another_environment", "env-a", "tok-b", std::nullopt, std::nullopt,
                    "network proxy attribution environment mismatch"},
        BindingCase{"unknown_token", "env-a", "tok-z", std::nullopt, std::nullopt,
                    "unknown network proxy attribution token"},
        BindingCase{"listener_without_environment_takes_any", std::nullopt, "tok-b", "env-b", "exec-b", ""},
        BindingCase{"environment_compared_exactly", "ENV-A", "tok-a", std::nullopt, std::nullopt,
                    "network proxy attribution environment mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unregistering the token between two connections shows the registry is looked up for each
// connection and not cached by the binding.
TEST(BindConnectionAttribution, RegistryIsConsultedForEveryConnection) {
    NetworkProxyState base(ConfigState::build(testing::config_with_domains({"*"})),
                           std::make_shared<StaticConfigReloader>());
    base.register_execution("tok", {"env", "exec"});
    const BindConnectionAttribution binding(base, std::string("env"));
    asio::io_context context;
    {
        SocketPair pair(context);
        pair.send(frame("tok"));
        EXPECT_TRUE(run_on(context, binding.attribute(pair.server)).has_value());
    }
    base.unregister_execution("tok");
    SocketPair pair(context);
    pair.send(frame("tok"));
    auto second = run_on(context, binding.attribute(pair.server));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "unknown network proxy attribution token");
}

}  // namespace
}  // namespace qv::network_proxy
