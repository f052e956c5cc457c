#pragma once
// The HTTP/1.1 server pieces that the listener and the inner server of an
// intercepted connection share, over any stream: a request body pulled
// through the connection's parser, a streamed response written with its own
// framing, the draining of an unread body. A stream that has an expiry
// (beast::tcp_stream, or an ssl::stream over a ClientStream) is given one
// before every step, so a stalled peer cannot hold a connection forever.

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "network_proxy/http_body.hpp"
#include "network_proxy/http_proxy.hpp"
#include "network_proxy/responses.hpp"
#include "network_proxy/socket_util.hpp"
#include "http_proxy/request_head.hpp"
#include "limited_parser.hpp"
#include "tunnel_pump.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::http1 {

using RequestParser = LimitedParser<true>;

// The most a connection's read buffer holds: a head up to its limit and the
// read that found its end. A trailer or a chunk line that does not fit ends
// the request (error::buffer_overflow).
inline constexpr std::size_t HEAD_READ_SIZE = 16 * 1024;
inline constexpr std::size_t READ_BUFFER_LIMIT = HTTP_HEADER_BLOCK_LIMIT + HEAD_READ_SIZE;

// A body or answer that makes no progress for this long ends the connection.
inline constexpr std::chrono::seconds BODY_IDLE_TIMEOUT{90};
// A body the proxy did not read (a refused request) is read and dropped up to
// this size so the connection can carry the next request; a longer one closes
// the connection instead.
inline constexpr std::size_t DRAIN_LIMIT = 256 * 1024;
inline constexpr std::chrono::seconds DRAIN_TIMEOUT{10};
// How long a connection closed in the middle of a request body waits for the
// client to stop sending.
inline constexpr std::chrono::seconds LINGER_TIMEOUT{5};

// Sets the stream's expiry: its own, or its next layer's (a TLS stream).
template <class Stream>
void expire_after(Stream& stream, std::chrono::steady_clock::duration limit) {
    if constexpr (requires { stream.expires_after(limit); }) {
        stream.expires_after(limit);
    } else {
        stream.next_layer().expires_after(limit);
    }
}

// Writes `buffers` whole. On a stream over a plain socket they are first
// sent without waiting: what the socket takes at once (all of a small answer,
// as a rule) then costs no trip through the scheduler, and only what it did
// not take goes out by the asynchronous write.
template <class Stream, class ConstBufferSequence>
boost::asio::awaitable<boost::system::error_code> write_whole(Stream& stream, const ConstBufferSequence& buffers) {
    namespace asio = boost::asio;
    std::size_t sent = 0;
    if constexpr (requires {
                      { stream.socket() } -> std::same_as<asio::ip::tcp::socket&>;
                  }) {
        boost::system::error_code ec;
        sent = detail::send_now(stream.socket(), buffers, ec);
        if (ec && ec != asio::error::would_block) co_return ec;
    }
    if (sent == asio::buffer_size(buffers)) co_return boost::system::error_code{};
    boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
    rest.consume(sent);
    auto [ec, n] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// What the server loop needs to know of a request body once its handler
// is done with it.
struct ClientBodyState {
    // An HTTP/1.1 request with "Expect: 100-continue": the client may wait
    // for the interim answer before it sends the body.
    bool expects_continue = false;
    bool continue_sent = false;
    // The interim answer is being written: nothing else may write until it is out.
    bool continue_writing = false;
    // A read failed or was cancelled: the stream is in no state to carry
    // another request.
    bool failed = false;
    // Why the body was refused when it turned out malformed (a chunk, or a
    // trailer too large); clear otherwise.
    boost::system::error_code malformed{};
};

// What the head read refuses before the parser sees the head.
enum class HeadError {
    too_many_empty_lines = 1,  // more than EMPTY_LINES_BEFORE_REQUEST_LIMIT before the request line
};

class HeadErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http1.head"; }
    std::string message(int) const override { return "too many empty lines before the request line"; }
};

inline const boost::system::error_category& head_error_category() {
    static const HeadErrorCategory category;
    return category;
}

inline boost::system::error_code make_error_code(HeadError error) {
    return {static_cast<int>(error), head_error_category()};
}

// A malformed request, as opposed to a connection that ended or timed out.
inline bool is_parse_error(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (ec.category() == head_error_category()) return true;
    return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A parse error for what is too large: fields past the limits, or a line or
// trailer the read buffer cannot hold.
inline bool is_too_large(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

// How a malformed request is answered, before the connection closes.
inline TextResponse malformed_request_answer(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (is_too_large(ec)) {
        return text_response(http::status::request_header_fields_too_large, "request header fields too large");
    }
    if (ec == make_error_code(HeadError::too_many_empty_lines)) {
        return text_response(http::status::bad_request, "too many empty lines before the request");
    }
    return text_response(http::status::bad_request, "bad request");
}

// True for an HTTP/1.1 request that asks for "100 Continue" before its body
// (a 1.0 client knows no interim answers).
template <class Fields>
bool expects_continue(const boost::beast::http::request_header<Fields>& head) {
    return head.version() >= 11 && boost::beast::iequals(head[boost::beast::http::field::expect], "100-continue");
}

// The client's request body, pulled by its consumer through the connection's
// parser. The first read answers the client's "Expect: 100-continue": the
// body is wanted only once the request has been allowed.
template <class Stream>
class ClientBodyReader final : public BodyReader {
public:
    ClientBodyReader(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser, ClientBodyState& state)
        : stream_(stream), buffer_(buffer), parser_(parser), state_(state) {}

    boost::asio::awaitable<Result<std::size_t>> read_some(boost::asio::mutable_buffer out) override {
        namespace http = boost::beast::http;
        constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);
        if (state_.failed) co_return std::unexpected(Error::io(IoErrorKind::Other, "request body already failed"));
        if (state_.expects_continue && !state_.continue_sent && !parser_.is_done()) {
            state_.continue_sent = true;
            constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            expire_after(stream_, BODY_IDLE_TIMEOUT);
            state_.continue_writing = true;
            auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(interim), use);
            state_.continue_writing = false;
            if (ec) {
                state_.failed = true;
                co_return std::unexpected(error_from_asio(ec).context("write 100 Continue"));
            }
        }
        while (!parser_.is_done()) {
            if (out.size() == 0) co_return std::size_t{0};
            auto& body = parser_.get().body();
            body.data = out.data();
            body.size = out.size();
            expire_after(stream_, BODY_IDLE_TIMEOUT);
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, use);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                state_.failed = true;
                if (is_parse_error(ec)) state_.malformed = ec;
                co_return std::unexpected(error_from_asio(ec).context("read request body"));
            }
            const std::size_t got = out.size() - body.size;
            if (got > 0) co_return got;
        }
        co_return std::size_t{0};
    }

private:
    Stream& stream_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    ClientBodyState& state_;
};

// A body at least this long, whose rest can be moved from a plain upstream
// socket to a plain client socket, is spliced in the kernel as tunnels are.
inline constexpr std::uint64_t SPLICE_BODY_MIN = 256 * 1024;

// Waits until `socket` is ready for `wait`, at most BODY_IDLE_TIMEOUT.
inline boost::asio::awaitable<boost::system::error_code> wait_ready(boost::asio::ip::tcp::socket& socket,
                                                                   boost::asio::socket_base::wait_type wait) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    constexpr auto use = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer limit(socket.get_executor(), BODY_IDLE_TIMEOUT);
    auto outcome = co_await (socket.async_wait(wait, use) || limit.async_wait(use));
    if (outcome.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(outcome));
}

// Moves the next `length` bytes of `from` to `to` through `pipe`. Answers the
// count moved, and whether `from` had them all (false: it ended or failed
// first, or `to` failed).
struct SpliceOutcome {
    std::uint64_t moved = 0;
    bool whole = false;
};
inline boost::asio::awaitable<SpliceOutcome> splice_exactly(boost::asio::ip::tcp::socket& from,
                                                           boost::asio::ip::tcp::socket& to, std::uint64_t length,
                                                           detail::SplicePipe& pipe) {
    namespace asio = boost::asio;
    const bool guard_sigpipe = !detail::sigpipe_ignored();
    SpliceOutcome outcome;
    while (outcome.moved < length) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(pipe.capacity, length - outcome.moved));
        const ssize_t filled =
            ::splice(from.native_handle(), nullptr, pipe.write_end, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (filled == 0) co_return outcome;
        if (filled < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return outcome;
            if (co_await wait_ready(from, asio::socket_base::wait_read)) co_return outcome;
            continue;
        }
        auto in_pipe = static_cast<std::size_t>(filled);
        while (in_pipe > 0) {
            const ssize_t sent = detail::splice_to_socket(pipe.read_end, to.native_handle(), in_pipe, guard_sigpipe);
            if (sent > 0) {
                in_pipe -= static_cast<std::size_t>(sent);
                outcome.moved += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return outcome;
            if (co_await wait_ready(to, asio::socket_base::wait_write)) co_return outcome;
        }
    }
    outcome.whole = true;
    co_return outcome;
}

// Splices the rest of `body` to the client's socket when both ends allow it
// and enough is left. Answers nothing when it did not try; otherwise whether
// the whole rest went out (the body then reads as ended).
template <class Stream>
boost::asio::awaitable<std::optional<bool>> splice_rest(Stream& stream, BodyReader& body) {
    if constexpr (requires { stream.socket(); }) {
        const auto source = body.direct_source();
        if (source.socket == nullptr || source.length < SPLICE_BODY_MIN) co_return std::nullopt;
        auto& to = stream.socket();
        detail::SplicePipe pipe;
        boost::system::error_code ec;
        source.socket->native_non_blocking(true, ec);
        if (!ec) to.native_non_blocking(true, ec);
        if (ec || !pipe.open()) co_return std::nullopt;
        const auto outcome = co_await splice_exactly(*source.socket, to, source.length, pipe);
        // A failure is the client's when the upstream still had its bytes;
        // either way the body ends here.
        body.moved_directly(outcome.moved, outcome.whole);
        co_return outcome.whole;
    } else {
        co_return std::nullopt;
    }
}

inline std::string reason_text(const boost::beast::http::response_header<>& head) {
    if (!head.reason().empty()) return std::string(head.reason());
    return std::string(boost::beast::http::obsolete_reason(head.result()));
}

inline bool has_no_body(unsigned status, bool head_request) {
    return head_request || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// True when the body of an answer to a request of `request_version` can only
// end with the connection: a body without a length, to a 1.0 client, which
// knows no chunked coding. Such an answer closes the connection after it.
inline bool needs_close_delimiting(const boost::beast::http::response_header<>& head,
                                   std::optional<std::uint64_t> content_length, bool has_body, bool head_request,
                                   unsigned request_version) {
    if (request_version >= 11 || !has_body || content_length) return false;
    if (has_no_body(head.result_int(), head_request)) return false;
    return head.find(boost::beast::http::field::content_length) == head.end();
}

// Writes a response as HTTP/1.1 with its body re-framed: with a
// Content-Length (the field's, else `content_length`) as it is, chunked
// without one (to a 1.0 client: up to the connection's end, which the caller
// sees from needs_close_delimiting), nothing for HEAD, 1xx, 204 and 304. Its
// hop-by-hop fields must be gone already. A 1.0 client that keeps the
// connection is told so. False when the connection cannot carry another
// request (a write failed or the body broke off; `log_target` names who says
// so).
template <class Stream>
boost::asio::awaitable<bool> write_response(Stream& stream, boost::beast::http::response_header<>& head,
                                            BodyReaderPtr body, std::optional<std::uint64_t> content_length,
                                            bool head_request, bool keep_alive, std::span<char> buffer,
                                            std::string_view log_target, unsigned request_version = 11) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    const unsigned status = head.result_int();
    const bool no_body = has_no_body(status, head_request);
    const bool close_delimited =
        needs_close_delimiting(head, content_length, body != nullptr, head_request, request_version);
    if (!no_body && !close_delimited && head.find(http::field::content_length) == head.end()) {
        if (content_length) {
            head.set(http::field::content_length, std::to_string(*content_length));
        } else if (body) {
            head.set(http::field::transfer_encoding, "chunked");
        } else {
            head.set(http::field::content_length, "0");
        }
    }
    const bool chunked = head.find(http::field::transfer_encoding) != head.end();
    if (!keep_alive || close_delimited) {
        head.set(http::field::connection, "close");
    } else if (request_version < 11) {
        head.set(http::field::connection, "keep-alive");
    }

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_text(head));
    for (const auto& field : head) {
        out.append(field.name_string().data(), field.name_string().size());
        out += ": ";
        out.append(field.value().data(), field.value().size());
        out += "\r\n";
    }
    out += "\r\n";
    // Body bytes that came with the upstream head go out in the head's write:
    // a small answer then costs the client connection one write.
    const std::size_t ready = no_body || !body ? 0 : body->read_ready(asio::buffer(buffer.data(), buffer.size()));
    const std::string size_line = chunked && ready > 0 ? fmt::format("{:x}\r\n", ready) : std::string();
    const std::array<asio::const_buffer, 4> first{
        asio::buffer(out), asio::buffer(size_line), asio::buffer(buffer.data(), ready),
        asio::buffer(std::string_view(chunked && ready > 0 ? "\r\n" : ""))};
    expire_after(stream, BODY_IDLE_TIMEOUT);
    if (co_await write_whole(stream, first)) co_return false;
    if (no_body || !body) co_return true;

    for (;;) {
        if (!chunked) {
            if (auto spliced = co_await splice_rest(stream, *body)) {
                if (!*spliced) {
                    log::warn(log_target, "upstream response body failed: {}",
                              "the body could not be moved whole to the client");
                    co_return false;
                }
                expire_after(stream, BODY_IDLE_TIMEOUT);
            }
        }
        auto read = co_await body->read_some(asio::buffer(buffer.data(), buffer.size()));
        if (!read) {
            log::warn(log_target, "upstream response body failed: {}", read.error().full_chain());
            co_return false;
        }
        expire_after(stream, BODY_IDLE_TIMEOUT);
        if (*read == 0) {
            if (chunked && co_await write_whole(stream, asio::buffer(std::string_view("0\r\n\r\n")))) {
                co_return false;
            }
            co_return true;
        }
        if (chunked) {
            const std::string size_line = fmt::format("{:x}\r\n", *read);
            const std::array<asio::const_buffer, 3> pieces{asio::buffer(size_line), asio::buffer(buffer.data(), *read),
                                                            asio::buffer(std::string_view("\r\n"))};
            if (co_await write_whole(stream, pieces)) co_return false;
        } else if (co_await write_whole(stream, asio::buffer(buffer.data(), *read))) {
            co_return false;
        }
    }
}

// True when `buffer` holds nothing of a next request yet: nothing at all, or
// only empty lines, which a client may send between requests. The
// connection is then idle, and waits under the keep-alive limit.
inline bool awaits_next_request(const boost::beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    return 2 * leading_empty_lines(bytes) == bytes.size();
}

// Reads a request head into `parser`, its Connection pieces that name nothing
// blanked first. Empty lines before the request line are dropped, up to
// EMPTY_LINES_BEFORE_REQUEST_LIMIT. A head longer than `head_limit` (the
// parser's header_limit) is header_limit, however its bytes arrive. The
// stream's expiry is the caller's. End of stream before any byte of a request
// is end_of_stream, inside the head partial_message, as the parser's own read
// says.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_request_head(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                    RequestParser& parser,
                                                                    std::size_t head_limit = HTTP_HEADER_BLOCK_LIMIT) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    constexpr auto use = asio::as_tuple(asio::use_awaitable);
    HeadScanner scanner(head_limit);
    std::size_t empty_lines = 0;
    for (;;) {
        const auto data = buffer.data();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        if (scanner.scanned() == 0) {
            if (const std::size_t lines = leading_empty_lines(bytes); lines > 0) {
                empty_lines += lines;
                if (empty_lines > EMPTY_LINES_BEFORE_REQUEST_LIMIT) {
                    co_return make_error_code(HeadError::too_many_empty_lines);
                }
                buffer.consume(2 * lines);
                continue;
            }
        }
        // The parser takes only CRLF for a line end and would wait for the
        // head's end until the time limit.
        const auto scanned = scanner.scan(bytes);
        if (scanned == HeadScanner::State::BareLineEnd) co_return http::error::bad_line_ending;
        if (scanned == HeadScanner::State::TooLarge) co_return http::error::header_limit;
        if (scanned == HeadScanner::State::Complete) {
            blank_unnamed_connection_pieces(std::span<char>(static_cast<char*>(data.data()), scanner.end()));
            break;
        }
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(HEAD_READ_SIZE), use);
        buffer.commit(n);
        if (ec == asio::error::eof) co_return buffer.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
        if (ec) co_return ec;
    }
    // On the listener's plain connections a head that is all here is parsed
    // at once, without the read that would only find it in the buffer and
    // complete through the scheduler. The interception server keeps that
    // pass through the scheduler: its lent request bodies are read from
    // another strand, and a connection that went on without it broke their
    // hand-back (a read left pending on a closed session).
    constexpr bool plain_socket = requires {
        { stream.socket() } -> std::same_as<boost::asio::ip::tcp::socket&>;
    };
    if (plain_socket && buffer.size() <= head_limit) {
        parser.eager(false);
        boost::system::error_code ec;
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (ec || parser.is_header_done()) co_return ec;
    }
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use);
    co_return ec;
}

// A Transfer-Encoding whose last coding is not chunked leaves the end of the
// body unknown: such a request is refused, and the connection closed.
inline bool has_unframed_transfer_coding(const RequestParser& parser) {
    const auto& head = parser.get();
    return head.find(boost::beast::http::field::transfer_encoding) != head.end() && !parser.chunked();
}

// Clears the stream's expiry: its own, or its next layer's (a TLS stream).
template <class Stream>
void expire_never(Stream& stream) {
    if constexpr (requires { stream.expires_never(); }) {
        stream.expires_never();
    } else {
        stream.next_layer().expires_never();
    }
}

// Reads and drops what is left of a request body, for at most `limit`. False
// when it is too long, malformed (noted in `state`), does not end in time or
// the connection fails. The time limit cancels the read and leaves the
// connection open, where the stream's own expiry would close it: the answer
// that waits for the drain (a refusal, as a rule) must still reach a client
// that sends slowly or stopped, with the connection then closed. The stream's
// expiry is cleared on return; the answer's write sets its own.
template <class Stream>
boost::asio::awaitable<bool> drain_body(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                        ClientBodyState& state,
                                        std::chrono::steady_clock::duration limit = DRAIN_TIMEOUT) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    // The timer runs on the connection's executor, as the reads do; the
    // guard's end disarms a wake-up already queued, which then touches
    // nothing of a connection that may be gone. A wake-up that finds no read
    // pending (its completion already queued, or a read served from bytes
    // already buffered) cancels nothing: the loop sees `fired` after that read
    // instead.
    struct Limit {
        bool armed = true;
        bool fired = false;
    };
    auto shared = std::make_shared<Limit>();
    auto& socket = boost::beast::get_lowest_layer(stream).socket();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([shared, &socket](const boost::system::error_code& ec) {
        if (ec || !shared->armed) return;
        shared->fired = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    struct Disarm {
        Limit& limit;
        asio::steady_timer& timer;
        ~Disarm() {
            limit.armed = false;
            timer.cancel();
        }
    } disarm{*shared, timer};
    // Only a backstop, for a read that the wake-up neither cancelled nor
    // followed (one that Beast's read restarts by itself): it closes the
    // connection, so it comes after the time limit and is cleared on return.
    expire_after(stream, limit + std::chrono::seconds(1));

    std::array<char, 8192> scratch;
    std::size_t drained = 0;
    bool whole = true;
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = scratch.data();
        body.size = scratch.size();
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            if (is_parse_error(ec)) state.malformed = ec;
            whole = false;
            break;
        }
        drained += scratch.size() - body.size;
        if (drained > DRAIN_LIMIT || (shared->fired && !parser.is_done())) {
            whole = false;
            break;
        }
    }
    expire_never(stream);
    co_return whole;
}

// Reads and drops what a client still sends after its answer, for a while,
// before the connection is closed: closing with unread bytes resets the
// connection, and a client still busy sending its body would lose the answer
// it has not read yet. Ends at the client's end of stream or after
// LINGER_TIMEOUT, whatever the client sends.
template <class Stream>
boost::asio::awaitable<void> linger_before_close(Stream& stream) {
    std::array<char, 16384> scratch;
    expire_after(stream, LINGER_TIMEOUT);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(scratch),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace qv::network_proxy::http1
