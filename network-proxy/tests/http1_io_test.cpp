#include "http_proxy/http1_io.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "limited_parser.hpp"
#include "piece_stream.hpp"

namespace qv::network_proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// A connected loopback pair whose first socket has a small send buffer, so
// that a write of a few hundred KiB cannot go out in one system call.
std::pair<tcp::socket, tcp::socket> connected_pair(asio::io_context& io) {
    tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();
    server.set_option(asio::socket_base::send_buffer_size(4096));
    return {std::move(server), std::move(client)};
}

// Runs `operation` on `io` (with whatever else was spawned there) until it
// answers; fails the test when it does not within 20 seconds.
void run(asio::io_context& io, asio::awaitable<void> operation) {
    bool finished = false;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr failure) {
        finished = true;
        if (failure) std::rethrow_exception(failure);
    });
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(finished) << "operation did not finish in time";
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// Writes three pieces through `stream` while the peer reads them, and
// answers what the peer got and the write's outcome.
template <class Stream>
std::pair<std::string, boost::system::error_code> write_while_read(asio::io_context& io, Stream& stream,
                                                                  tcp::socket& peer, const std::string& head,
                                                                  const std::string& body) {
    const std::string tail = "\r\n";
    std::string received(head.size() + body.size() + tail.size(), '\0');
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::async_read(peer, asio::buffer(received), asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    boost::system::error_code written;
    run(io, [&]() -> asio::awaitable<void> {
        const std::array<asio::const_buffer, 3> pieces{asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
        written = co_await http1::write_whole(stream, pieces);
    }());
    return {received, written};
}

TEST(Http1WriteWhole, WhatTheSocketCannotTakeAtOnceFollowsInOrder) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 524288\r\n\r\n";
    const std::string body = pattern(512 * 1024);
    {
        SCOPED_TRACE("stream over a plain socket: sent at once, the rest by the asynchronous write");
        asio::io_context io;
        auto [server, client] = connected_pair(io);
        beast::tcp_stream stream(std::move(server));
        auto [received, written] = write_while_read(io, stream, client, head, body);
        EXPECT_FALSE(written) << written.message();
        EXPECT_TRUE(received == head + body + "\r\n");
    }
    {
        SCOPED_TRACE("stream without a socket of its own: the asynchronous write only");
        asio::io_context io;
        auto [server, client] = connected_pair(io);
        auto [received, written] = write_while_read(io, server, client, head, body);
        EXPECT_FALSE(written) << written.message();
        EXPECT_TRUE(received == head + body + "\r\n");
    }
}

TEST(Http1WriteWhole, PeerGoneIsAnErrorNotASignal) {
    asio::io_context io;
    auto [server, client] = connected_pair(io);
    client.close();
    beast::tcp_stream stream(std::move(server));
    const std::string body = pattern(512 * 1024);
    boost::system::error_code written;
    run(io, [&]() -> asio::awaitable<void> {
        // The first piece may still be taken by the kernel; the rest meets
        // the reset.
        for (int i = 0; i < 8 && !written; ++i) written = co_await http1::write_whole(stream, asio::buffer(body));
    }());
    EXPECT_TRUE(written);
}

// A body that stops coming is given up after the drain's time limit with the
// connection still open: the answer that waited for the drain (a refusal)
// still reaches the client. A body that comes whole in time is read to its end.
TEST(Http1DrainBody, BodyThatStopsLeavesTheConnectionOpenForTheAnswer) {
    const std::string head = "POST http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\nContent-Length: 1000\r\n\r\n";
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "body whole" : "body stops after 10 bytes");
        asio::io_context io;
        auto [server, client] = connected_pair(io);
        asio::write(client, asio::buffer(head + std::string(whole ? 1000 : 10, 'x')));
        beast::tcp_stream stream(std::move(server));
        beast::flat_buffer buffer;
        http1::RequestParser parser;
        parser.body_limit(boost::none);
        http1::ClientBodyState state;
        bool drained = false;
        boost::system::error_code head_read, written;
        const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        run(io, [&]() -> asio::awaitable<void> {
            head_read = co_await http1::read_request_head(stream, buffer, parser);
            drained = co_await http1::drain_body(stream, buffer, parser, state,
                                                 std::chrono::milliseconds(whole ? 10'000 : 100));
            written = co_await http1::write_whole(stream, asio::buffer(answer));
        }());
        ASSERT_FALSE(head_read) << head_read.message();
        EXPECT_EQ(drained, whole);
        EXPECT_FALSE(state.malformed);
        ASSERT_FALSE(written) << written.message();
        std::string received(answer.size(), '\0');
        boost::system::error_code read;
        asio::read(client, asio::buffer(received), read);
        EXPECT_FALSE(read) << read.message();
        EXPECT_EQ(received, answer);
    }
}

// Hands out what its socket received a byte per read, each after a pause of
// its own: a client that trickles, with the next read's completion on its way
// rather than pending on the socket whenever a timer of the reader fires.
class TrickleStream {
public:
    using executor_type = asio::any_io_executor;

    explicit TrickleStream(tcp::socket socket) : next_(std::move(socket)), pause_(next_.get_executor()) {}
    executor_type get_executor() { return next_.get_executor(); }
    beast::tcp_stream& next_layer() { return next_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& out) {
                const asio::mutable_buffer first = *asio::buffer_sequence_begin(out);
                pause_.expires_after(std::chrono::milliseconds(1));
                pause_.async_wait([this, first, handler = std::move(handler)](boost::system::error_code) mutable {
                    next_.async_read_some(asio::buffer(first, 1), std::move(handler));
                });
            },
            token, buffers);
    }

private:
    beast::tcp_stream next_;
    asio::steady_timer pause_;
};

// The time limit holds for a body that keeps trickling in, where each wake-up
// of the limit finds no read pending to cancel: the drain gives up at the
// limit all the same, and the answer still reaches the client.
TEST(Http1DrainBody, TricklingBodyIsGivenUpAtTheLimitWithNoReadToCancel) {
    asio::io_context io;
    auto [server, client] = connected_pair(io);
    asio::write(client,
                asio::buffer(std::string_view("POST http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\n"
                                              "Content-Length: 1000\r\n\r\n")));
    TrickleStream stream(std::move(server));
    beast::flat_buffer buffer;
    http1::RequestParser parser;
    parser.body_limit(boost::none);
    http1::ClientBodyState state;
    bool drained = true;
    boost::system::error_code head_read, written;
    const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    run(io, [&]() -> asio::awaitable<void> {
        head_read = co_await http1::read_request_head(stream.next_layer(), buffer, parser);
        // The whole body is there at once, so no read of the trickle ever
        // waits on the socket; at a byte a millisecond it would take a second.
        asio::write(client, asio::buffer(std::string(1000, 'x')));
        drained = co_await http1::drain_body(stream, buffer, parser, state, std::chrono::milliseconds(50));
        written = co_await http1::write_whole(stream.next_layer(), asio::buffer(answer));
    }());
    ASSERT_FALSE(head_read) << head_read.message();
    EXPECT_FALSE(drained) << "the body was read to its end, past the time limit";
    ASSERT_FALSE(written) << written.message();
    std::string received(answer.size(), '\0');
    boost::system::error_code read;
    asio::read(client, asio::buffer(received), read);
    EXPECT_FALSE(read) << read.message();
    EXPECT_EQ(received, answer);
}

struct HeadCase {
    const char* name;
    std::string bytes;             // what the client sends at once
    std::string target;            // the request target parsed
    std::string left;              // what stays in the buffer after the head
    bool done;                     // whether the parser has the whole request
    std::uint32_t header_limit;    // the parser's limit
    http::error expected = {};     // the head read's error, if any

    friend void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }
};

class ReadRequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

// A head that came whole with the bytes after it is parsed from the buffer,
// and only the head is taken: a pipelined request or a body stays there for
// the reads that follow.
TEST_P(ReadRequestHeadTest, TakesTheHeadAndLeavesWhatFollows) {
    const HeadCase& c = GetParam();
    asio::io_context io;
    auto [server, client] = connected_pair(io);
    asio::write(client, asio::buffer(c.bytes));
    beast::tcp_stream stream(std::move(server));
    beast::flat_buffer buffer;
    http1::RequestParser parser;
    parser.header_limit(c.header_limit);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    run(io, [&]() -> asio::awaitable<void> { ec = co_await http1::read_request_head(stream, buffer, parser); }());
    if (c.expected != http::error{}) {
        EXPECT_EQ(ec, c.expected) << ec.message();
        return;
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_header_done());
    EXPECT_EQ(std::string(parser.get().target()), c.target);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), c.left);
    EXPECT_EQ(parser.is_done(), c.done);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, ReadRequestHeadTest,
    ::testing::Values(
        HeadCase{"Pipelined", "GET http://a/1 HTTP/1.1\r\nHost: a\r\n\r\nGET http://a/2 HTTP/1.1\r\nHost: a\r\n\r\n",
                 "http://a/1", "GET http://a/2 HTTP/1.1\r\nHost: a\r\n\r\n", true, 8192},
        HeadCase{"BodyByLength", "POST http://a/ HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "http://a/",
                 "hello", false, 8192},
        HeadCase{"ChunkedBody",
                 "POST http://a/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                 "http://a/", "5\r\nhello\r\n0\r\n\r\n", false, 8192},
        HeadCase{"HeadOverTheParserLimit", "GET http://a/ HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(200, 'x') + "\r\n\r\n",
                 "", "", false, 64, http::error::header_limit},
        // Refused at once: the parser would wait for a CRLF CRLF that never comes.
        HeadCase{"BareLineFeeds", "GET http://a/ HTTP/1.1\nHost: a\n\n", "", "", false, 8192,
                 http::error::bad_line_ending},
        HeadCase{"BareLineFeedAfterTheRequestLine", "GET http://a/ HTTP/1.1\r\nHost: a\n\r\n", "", "", false, 8192,
                 http::error::bad_line_ending},
        HeadCase{"BareCarriageReturn", "GET http://a/ HTTP/1.1\rHost: a\r\n\r\n", "", "", false, 8192,
                 http::error::bad_line_ending}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

// Only CRLF ends a line of a head; a body after the head may hold anything.
// The scanner reads the head as it arrives: whatever the reads it came in,
// two of them split at any byte or one byte each, the outcome is that of the
// head read at once.
TEST(HeadScanner, FindsTheEndAndBareLineEndsHoweverTheHeadIsSplit) {
    using State = http1::HeadScanner::State;
    struct Case {
        const char* name;
        std::string bytes;  // from the request line on
        State state;
        std::size_t end = 0;  // when complete
    };
    const std::string whole = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const Case& c : {
             Case{"whole head", whole, State::Complete, whole.size()},
             Case{"body after the head, with bare line ends", whole + "a\nb\rc", State::Complete, whole.size()},
             Case{"incomplete head", "GET / HTTP/1.1\r\nHost: a\r\n", State::Incomplete},
             Case{"CR last, its LF still to come", "GET / HTTP/1.1\r", State::Incomplete},
             Case{"LF only", "GET / HTTP/1.1\nHost: a\n\n", State::BareLineEnd},
             Case{"LF first", "\nGET / HTTP/1.1\r\n\r\n", State::BareLineEnd},
             Case{"bare LF in an incomplete head", "GET / HTTP/1.1\r\nHost: a\n", State::BareLineEnd},
             Case{"bare LF just before the blank line", "GET / HTTP/1.1\r\nHost: a\n\r\n", State::BareLineEnd},
             Case{"CR alone inside a line", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", State::BareLineEnd},
             Case{"CR CR LF", "GET / HTTP/1.1\r\r\n\r\n", State::BareLineEnd},
         }) {
        {
            http1::HeadScanner scanner;
            EXPECT_EQ(scanner.scan(c.bytes), c.state) << c.name;
            if (c.state == State::Complete) {
                EXPECT_EQ(scanner.end(), c.end) << c.name;
            }
        }
        for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
            http1::HeadScanner scanner;
            State state = scanner.scan(std::string_view(c.bytes).substr(0, split));
            if (state == State::Incomplete) state = scanner.scan(c.bytes);
            EXPECT_EQ(state, c.state) << c.name << ", split after byte " << split;
            if (state == State::Complete) {
                EXPECT_EQ(scanner.end(), c.end) << c.name << ", split after byte " << split;
            }
        }
        http1::HeadScanner scanner;
        State state = State::Incomplete;
        for (std::size_t have = 1; have <= c.bytes.size() && state == State::Incomplete; ++have) {
            state = scanner.scan(std::string_view(c.bytes).substr(0, have));
        }
        EXPECT_EQ(state, c.state) << c.name << ", a byte at a time";
    }
}


// A head read in pieces, down to a byte per read, ends as one read whole:
// empty lines before it are dropped up to the bound, a bare LF or CR is found
// whichever read brings it (a CR may end one read and its LF begin the
// next), a client that sent only empty lines has ended cleanly, and a head
// past the limit is refused even when its fields come complete in a first
// piece just under the limit and the rest after it.
TEST(ReadRequestHead, OutcomeDoesNotDependOnHowTheBytesAreSplit) {
    constexpr std::size_t LIMIT = HTTP_HEADER_BLOCK_LIMIT;
    struct Case {
        const char* name;
        std::string bytes;
        boost::system::error_code expected;  // none: parsed, with `target`
        std::string target = "http://a/";
    };
    const std::string head = "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n";
    std::string at_the_bound, past_the_bound;
    for (std::size_t i = 0; i < http1::EMPTY_LINES_BEFORE_REQUEST_LIMIT; ++i) at_the_bound += "\r\n";
    past_the_bound = at_the_bound + "\r\n";
    // A head of `size` bytes: fields of 100 bytes, then one with what is left.
    const auto head_of_size = [](std::size_t size) {
        std::string out = "GET http://a/ HTTP/1.1\r\nHost: a\r\n";
        while (size - out.size() - 2 >= 200) out += "X-F: " + std::string(93, 'v') + "\r\n";
        out += "X-F: " + std::string(size - out.size() - 2 - 7, 'v') + "\r\n";
        return out + "\r\n";
    };
    const std::string at_the_limit = head_of_size(LIMIT);
    const std::string past_the_limit = head_of_size(LIMIT + 1);
    const std::string far_past_the_limit = head_of_size(LIMIT + LIMIT / 2);
    const Case cases[] = {
        {"head", head, {}},
        {"one empty line first", "\r\n" + head, {}},
        {"empty lines at the bound", at_the_bound + head, {}},
        {"empty lines past the bound", past_the_bound + head, make_error_code(http1::HeadError::too_many_empty_lines)},
        {"only empty lines, then the end", "\r\n\r\n", http::error::end_of_stream},
        {"bare LF", "GET http://a/ HTTP/1.1\r\nHost: a\n\r\n", http::error::bad_line_ending},
        {"bare CR", "GET http://a/ HTTP/1.1\rHost: a\r\n\r\n", http::error::bad_line_ending},
        {"bare LF after an empty line", "\r\n\nGET http://a/ HTTP/1.1\r\n\r\n", http::error::bad_line_ending},
        {"head cut short", "GET http://a/ HTTP/1.1\r\nHost: a\r", http::error::partial_message},
        {"head at the limit", at_the_limit, {}},
        {"empty lines, then a head at the limit", "\r\n\r\n" + at_the_limit, {}},
        {"head a byte past the limit", past_the_limit, http::error::header_limit},
        {"head half as long again as the limit", far_past_the_limit, http::error::header_limit},
        {"head past the limit that never ends", far_past_the_limit.substr(0, far_past_the_limit.size() - 2),
         http::error::header_limit},
    };
    ASSERT_EQ(at_the_limit.size(), LIMIT);
    ASSERT_EQ(past_the_limit.size(), LIMIT + 1);
    for (const Case& c : cases) {
        const std::vector<std::vector<std::size_t>> splits = {
            {1}, {2}, {3}, {c.bytes.size()}, {LIMIT - 6, 20}, {LIMIT - 1, 1}, {LIMIT, 1}};
        for (const auto& pieces : splits) {
            const std::string how = fmt::format("{}, pieces of {}", c.name, fmt::join(pieces, ", "));
            asio::io_context io;
            testing::PieceStream stream(io.get_executor(), c.bytes, pieces);
            beast::flat_buffer buffer;
            http1::RequestParser parser;
            parser.header_limit(LIMIT);
            parser.body_limit(boost::none);
            boost::system::error_code ec;
            run(io, [&]() -> asio::awaitable<void> {
                ec = co_await http1::read_request_head(stream, buffer, parser, LIMIT);
            }());
            EXPECT_EQ(ec, c.expected) << how << ": " << ec.message();
            if (!c.expected) {
                ASSERT_TRUE(parser.is_header_done()) << how;
                EXPECT_EQ(std::string(parser.get().target()), c.target) << how;
            }
        }
    }
}

// Fields that Beast's store cannot hold, in a head or a trailer, and
// trailers with too many fields, end the parse with header_limit instead of
// throwing out of it; what is within the bounds is parsed.
struct FieldBoundCase {
    const char* name;
    std::string message;
    bool request;
    std::optional<http::error> expected = std::nullopt;  // none: parsed whole
    friend void PrintTo(const FieldBoundCase& c, std::ostream* out) { *out << c.name; }
};

class LimitedParserTest : public ::testing::TestWithParam<FieldBoundCase> {};

TEST_P(LimitedParserTest, RefusesWhatTheFieldsCannotHold) {
    const FieldBoundCase& c = GetParam();
    boost::system::error_code ec;
    std::array<char, 64> body{};
    auto parse = [&](auto& parser) {
        parser.header_limit(1 << 20);
        parser.body_limit(boost::none);
        std::size_t at = 0;
        while (at < c.message.size() && !parser.is_done()) {
            parser.get().body().data = body.data();
            parser.get().body().size = body.size();
            at += parser.put(asio::buffer(c.message.data() + at, c.message.size() - at), ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) break;
        }
        if (!ec) {
            EXPECT_TRUE(parser.is_done()) << c.name;
        }
    };
    if (c.request) {
        http1::RequestParser parser;
        EXPECT_NO_THROW(parse(parser)) << c.name;
    } else {
        LimitedParser<false> parser;
        EXPECT_NO_THROW(parse(parser)) << c.name;
    }
    if (c.expected) {
        EXPECT_EQ(ec, *c.expected) << c.name << ": " << ec.message();
    } else {
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
    }
}

std::string chunked_request(const std::string& trailer) {
    return "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nA\r\n0\r\n" + trailer + "\r\n";
}

std::string trailer_fields(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format("X-{}: v\r\n", i);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, LimitedParserTest,
    ::testing::Values(
        FieldBoundCase{"HeadValueThatFits", "GET / HTTP/1.1\r\nX-Big: " + std::string(65533, 'v') + "\r\n\r\n", true},
        FieldBoundCase{"HeadValueTooLong", "GET / HTTP/1.1\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n", true,
                       http::error::header_limit},
        FieldBoundCase{"HeadNameTooLong", "GET / HTTP/1.1\r\n" + std::string(65534, 'n') + ": v\r\n\r\n", true,
                       http::error::header_limit},
        FieldBoundCase{"TrailerValueTooLong", chunked_request("X-T: " + std::string(70000, 't') + "\r\n"), true,
                       http::error::header_limit},
        FieldBoundCase{"TrailerOfTheMostFields", chunked_request(trailer_fields(TRAILER_FIELD_LIMIT)), true},
        FieldBoundCase{"TrailerOfTooManyFields", chunked_request(trailer_fields(TRAILER_FIELD_LIMIT + 1)), true,
                       http::error::header_limit},
        FieldBoundCase{"ResponseTrailerValueTooLong",
                       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " +
                           std::string(70000, 't') + "\r\n\r\n",
                       false, http::error::header_limit}),
    [](const ::testing::TestParamInfo<FieldBoundCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::network_proxy
