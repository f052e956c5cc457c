#include "upstream/http1.hpp"
#include "await_tuple.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "limited_parser.hpp"

namespace qv::network_proxy::upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t READ_SIZE = 16 * 1024;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;

using Parser = LimitedParser<false>;

std::string request_head_text(const http::request_header<>& head) {
    std::string text;
    text.reserve(256);
    text.append(head.method_string()).append(" ").append(head.target()).append(" HTTP/1.1\r\n");
    for (const auto& field : head) text.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    text.append("\r\n");
    return text;
}

// Reads more bytes into the connection's buffer; 0 at end of stream.
asio::awaitable<Result<std::size_t>> fill(Http1Connection& connection) {
    if (connection.buffer.size() >= connection.buffer.max_size()) {
        co_return std::unexpected(Error::io(IoErrorKind::InvalidData, "upstream response exceeds the buffer"));
    }
    auto space = connection.buffer.prepare(std::min(READ_SIZE, connection.buffer.max_size() - connection.buffer.size()));
    auto got = co_await connection.transport->read_some(space);
    if (!got) co_return std::unexpected(std::move(got.error()));
    connection.buffer.commit(*got);
    co_return *got;
}

Error parse_error(const boost::system::error_code& error) {
    return Error::io(IoErrorKind::InvalidData, fmt::format("invalid upstream response: {}", error.message()));
}

class Http1BodyReader final : public BodyReader {
public:
    Http1BodyReader(std::unique_ptr<Http1Connection> connection, std::unique_ptr<Parser> parser, bool reusable,
                    Http1Release release, std::size_t head_fields)
        : connection_(std::move(connection)),
          parser_(std::move(parser)),
          reusable_(reusable),
          release_(std::move(release)),
          head_fields_(head_fields) {}

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer out) override {
        if (!connection_) co_return std::size_t{0};
        if (out.size() == 0) co_return std::size_t{0};
        if (parser_->content_length()) co_return co_await read_framed_by_length(out);
        for (;;) {
            if (parser_->is_done()) {
                finish();
                co_return std::size_t{0};
            }
            if (connection_->buffer.size() > 0) {
                auto& body = parser_->get().body();
                body.data = out.data();
                body.size = out.size();
                boost::system::error_code error;
                std::size_t used = parser_->put(connection_->buffer.data(), error);
                connection_->buffer.consume(used);
                std::size_t produced = out.size() - body.size;
                if (error && error != http::error::need_buffer && error != http::error::need_more) {
                    connection_.reset();
                    co_return std::unexpected(parse_error(error));
                }
                if (produced > 0) co_return produced;
                if (parser_->is_done()) continue;
                if (used > 0 && error != http::error::need_more) continue;
            }
            auto got = co_await fill(*connection_);
            if (!got) {
                connection_.reset();
                co_return std::unexpected(std::move(got.error()));
            }
            if (*got == 0) {
                boost::system::error_code error;
                parser_->put_eof(error);
                if (error) {
                    connection_.reset();
                    co_return std::unexpected(
                        Error::io(IoErrorKind::UnexpectedEof, "upstream closed the connection before the body ended"));
                }
                reusable_ = false;
            }
        }
    }

    std::size_t read_ready(asio::mutable_buffer out) override {
        if (!connection_ || !parser_->content_length() || length_left() == 0) return 0;
        return take_buffered(out);
    }

    DirectSource direct_source() override {
        if (!connection_ || !parser_->content_length() || connection_->buffer.size() > 0) return {};
        auto* socket = connection_->transport->plain_socket();
        if (socket == nullptr) return {};
        return {socket, length_left()};
    }

    void moved_directly(std::uint64_t count, bool ended) override {
        length_read_ += count;
        if (!ended) connection_.reset();
    }

    const http::fields& trailers() const override { return trailers_; }

private:
    // What is left of a body framed by its Content-Length.
    std::uint64_t length_left() const { return *parser_->content_length() - length_read_; }

    std::size_t take_buffered(asio::mutable_buffer out) {
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>({connection_->buffer.size(), out.size(), length_left()}));
        asio::buffer_copy(out, connection_->buffer.data(), count);
        connection_->buffer.consume(count);
        length_read_ += count;
        return count;
    }

    // A body framed by its Content-Length needs no parsing: after the bytes
    // that came with the head, it is read from the transport straight into
    // the consumer's buffer, as large a read as that buffer takes.
    asio::awaitable<Result<std::size_t>> read_framed_by_length(asio::mutable_buffer out) {
        if (length_left() == 0) {
            finish();
            co_return std::size_t{0};
        }
        if (connection_->buffer.size() > 0) co_return take_buffered(out);
        const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length_left()));
        auto got = co_await connection_->transport->read_some(asio::buffer(out.data(), limit));
        if (!got || *got == 0) {
            connection_.reset();
            if (!got) co_return std::unexpected(std::move(got.error()));
            co_return std::unexpected(
                Error::io(IoErrorKind::UnexpectedEof, "upstream closed the connection before the body ended"));
        }
        length_read_ += *got;
        co_return *got;
    }

    void finish() {
        // Trailer fields are appended to the message's fields after the head's.
        std::size_t index = 0;
        for (const auto& field : parser_->get()) {
            if (index++ >= head_fields_) trailers_.insert(field.name_string(), field.value());
        }
        auto connection = std::move(connection_);
        if (reusable_ && parser_->get().keep_alive() && connection->buffer.size() == 0 && release_) {
            release_(std::move(connection));
        }
    }

    std::unique_ptr<Http1Connection> connection_;
    std::unique_ptr<Parser> parser_;
    bool reusable_;
    Http1Release release_;
    std::size_t head_fields_;
    std::uint64_t length_read_ = 0;
    http::fields trailers_;
};

// `body_failed` tells a failure of the body (its read, or its length) from
// one of the transport.
asio::awaitable<Result<void>> write_body(Transport& transport, BodyReader& body, std::optional<std::uint64_t> length,
                                         bool& body_failed) {
    std::vector<char> buffer(CHUNK);
    std::uint64_t sent = 0;
    for (;;) {
        auto got = co_await body.read_some(asio::buffer(buffer));
        if (!got) {
            body_failed = true;
            co_return std::unexpected(std::move(got.error()));
        }
        if (*got == 0) break;
        sent += *got;
        if (length && sent > *length) {
            body_failed = true;
            co_return std::unexpected(Error::io(IoErrorKind::InvalidData, "request body is longer than its declared length"));
        }
        if (length) {
            if (auto written = co_await transport.write_all(asio::buffer(buffer.data(), *got)); !written) co_return written;
            continue;
        }
        std::string size_line = fmt::format("{:x}\r\n", *got);
        std::array<asio::const_buffer, 3> parts{asio::buffer(size_line), asio::buffer(buffer.data(), *got),
                                                 asio::buffer("\r\n", 2)};
        for (const auto& part : parts) {
            if (auto written = co_await transport.write_all(part); !written) co_return written;
        }
    }
    if (length) {
        if (sent != *length) {
            body_failed = true;
            co_return std::unexpected(Error::io(IoErrorKind::UnexpectedEof, "request body is shorter than its declared length"));
        }
        co_return Result<void>{};
    }
    std::string last = "0\r\n";
    for (const auto& field : body.trailers()) last.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    last += "\r\n";
    co_return co_await transport.write_all(asio::buffer(last));
}

// Reads response heads until a final one (interim answers such as
// "100 Continue" and "103 Early Hints" precede it). `answer_began` tells
// whether bytes of a head other than an interim one have come: an interim
// answer is not the answer. The note is told once the final head has come.
asio::awaitable<Result<std::unique_ptr<Parser>>> read_final_head(Http1Connection& connection, bool head_request,
                                                                 bool& answer_began, ExchangeNote& note) {
    for (;;) {
        auto parser = std::make_unique<Parser>();
        parser->header_limit(HEADER_LIMIT);
        parser->body_limit(boost::none);
        if (head_request) parser->skip(true);
        for (;;) {
            if (connection.buffer.size() > 0) {
                answer_began = true;
                boost::system::error_code error;
                std::size_t used = parser->put(connection.buffer.data(), error);
                connection.buffer.consume(used);
                if (parser->is_header_done()) break;
                if (error && error != http::error::need_more) co_return std::unexpected(parse_error(error));
            }
            auto got = co_await fill(connection);
            if (!got) co_return std::unexpected(std::move(got.error()));
            if (*got == 0) {
                co_return std::unexpected(
                    Error::io(IoErrorKind::UnexpectedEof, "upstream closed the connection before the response head"));
            }
        }
        const unsigned status = parser->get().result_int();
        if (status >= 100 && status < 200 && status != 101) {
            answer_began = false;
            continue;
        }
        if (note.answer_began) note.answer_began();
        co_return parser;
    }
}

// The request body on its way to the origin, sent by a task of its own while
// the exchange reads the response: an origin may answer before it has read
// the whole body (401, 413) and stop reading. The task runs on the
// exchange's executor and uses the body and the transport, which the
// exchange owns: however the response read ends (an answer, a failure, or a
// cancellation of the exchange that throws), the exchange stops the task and
// waits for its end before it goes on, so the body, the transport and this
// state outlive it.
struct BodySending {
    explicit BodySending(const asio::any_io_executor& executor) : done(executor) {}
    asio::cancellation_signal cancel;  // emitted only while the task runs
    asio::steady_timer done;           // cancelled when the task ends
    bool running = true;
    bool stopped = false;  // the exchange cancelled it: the response read ended first
    Result<void> result;
};

// Writes the body. When the body itself fails (the client went away or sent
// a wrong length) no answer can be relayed: the transport is closed, so that
// the response read the exchange waits in ends too. The task marks its own
// end before it returns: the exchange emits a cancellation only while the
// task is suspended inside an operation.
asio::awaitable<void> send_body(Transport& transport, BodyReader& body, std::optional<std::uint64_t> length,
                                std::shared_ptr<BodySending> sending) {
    bool body_failed = false;
    auto written = co_await write_body(transport, body, length, body_failed);
    if (!written && body_failed && !sending->stopped) transport.close();
    sending->result = std::move(written);
    sending->running = false;
    sending->done.cancel();
}

}  // namespace

asio::awaitable<Result<UpstreamResponse>> http1_exchange(std::unique_ptr<Http1Connection> connection,
                                                         UpstreamRequest& request, Http1Release release,
                                                         ExchangeNote& note) {
    note.fate = RequestFate::Failed;
    auto& head = request.head;
    head.erase(http::field::content_length);
    head.erase(http::field::transfer_encoding);
    if (request.body) {
        if (request.content_length) {
            head.set(http::field::content_length, std::to_string(*request.content_length));
        } else {
            head.set(http::field::transfer_encoding, "chunked");
        }
    }
    bool request_keep_alive = true;
    for (auto token : http::token_list(head[http::field::connection])) {
        if (beast::iequals(token, "close")) request_keep_alive = false;
    }
    std::string text = request_head_text(head);
    if (auto written = co_await connection->transport->write_all(asio::buffer(text)); !written) {
        // The head's last bytes never went out: the origin has no request
        // it could act on.
        note.fate = RequestFate::NotProcessed;
        co_return std::unexpected(std::move(written.error()));
    }
    const bool head_request = head.method() == http::verb::head;
    // Whether the whole request went out before the answer came: only then
    // can the connection carry another exchange.
    bool request_complete = true;
    bool answer_began = false;
    Result<std::unique_ptr<Parser>> parser = std::unexpected(Error("no response"));
    if (!request.body) {
        parser = co_await read_final_head(*connection, head_request, answer_began, note);
    } else {
        auto executor = co_await asio::this_coro::executor;
        auto sending = std::make_shared<BodySending>(executor);
        sending->done.expires_at(asio::steady_timer::time_point::max());
        asio::co_spawn(executor, send_body(*connection->transport, *request.body, request.content_length, sending),
                       asio::bind_cancellation_slot(sending->cancel.slot(), [sending](std::exception_ptr failure) {
                           if (!failure) return;
                           sending->result = std::unexpected(Error("request body task failed"));
                           sending->running = false;
                           sending->done.cancel();
                       }));
        std::exception_ptr read_failure;
        try {
            parser = co_await read_final_head(*connection, head_request, answer_began, note);
        } catch (...) {
            read_failure = std::current_exception();
        }
        if (sending->running) {
            // An answer (or an end) before the whole body: stop sending it.
            // The connection is left mid-request and goes with this exchange.
            request_complete = false;
            sending->stopped = true;
            sending->cancel.emit(asio::cancellation_type::terminal);
        }
        // No cancellation may skip this wait. The chain answers one as a
        // value meanwhile, and has its own setting back afterwards: whether
        // a cancellation throws in the caller must not depend on this
        // exchange, nor on whether its connection was dialled or pooled.
        const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        while (sending->running) co_await sending->done.async_wait(use_tuple);
        co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
        if (read_failure) std::rethrow_exception(read_failure);
        if (!sending->result) {
            request_complete = false;
            // Without an answer, the body's own failure says more than the
            // read that it ended.
            if (!parser) co_return std::unexpected(std::move(sending->result.error()));
        }
    }
    if (!parser) {
        if (!answer_began) note.fate = RequestFate::MaybeProcessed;
        co_return std::unexpected(std::move(parser.error()));
    }

    unsigned status = (*parser)->get().result_int();
    UpstreamResponse response;
    response.head = (*parser)->get().base();
    response.head.version(11);
    bool no_body = head_request || status == 101 || status == 204 || status == 304;
    bool reusable = request_keep_alive && request_complete && status != 101;
    if (no_body) {
        if (reusable && (*parser)->get().keep_alive() && connection->buffer.size() == 0 && release) {
            release(std::move(connection));
        }
        co_return response;
    }
    std::size_t head_fields = static_cast<std::size_t>(std::distance((*parser)->get().begin(), (*parser)->get().end()));
    response.body = std::make_unique<Http1BodyReader>(std::move(connection), std::move(*parser), reusable,
                                                       std::move(release), head_fields);
    co_return response;
}

}  // namespace qv::network_proxy::upstream
