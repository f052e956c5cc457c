// The HTTP/1.1 server inside an intercepted connection: the listener's
// request loop (http1_io.hpp) over the decrypted stream.

#include <memory>
#include <span>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "http_proxy/http1_io.hpp"
#include "mitm/inner_server.hpp"
#include "network_proxy/http_proxy.hpp"
#include "network_proxy/mitm_inspect.hpp"
#include "network_proxy/responses.hpp"
#include "network_proxy/socket_util.hpp"

#include "await_tuple.hpp"
#include "strand_call.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::mitm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<ClientStream>;

namespace {

constexpr std::size_t RELAY_BUFFER_SIZE = 64 * 1024;
// How long a closing connection waits for the client's close_notify.
constexpr std::chrono::seconds TLS_SHUTDOWN_LIMIT{1};

// The client went away, or stayed silent past the keep-alive limit: the
// connection has been served to its end.
bool is_client_gone(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

// One of the server's own answers (a malformed request); the connection
// closes after it.
asio::awaitable<void> answer_and_close(TlsStream& stream, TextResponse response) {
    http::response_header<> head = std::move(response.base());
    const auto length = response.body().size();
    char buffer[256];
    co_await http1::write_response(stream, head, std::make_unique<StringBodyReader>(std::move(response.body())),
                                   length, false, false, std::span<char>(buffer, sizeof buffer), MITM_LOG_TARGET);
}

// A request body lent to the handler. The upstream client may go on reading
// it after the handler has answered (an HTTP/2 origin answers while the body
// is still on its way), from its own strand and for as long as it likes: each
// read goes round this connection's strand, and once the server has taken the
// body back no read touches the connection, its buffer or its parser again.
struct BodyLoan {
    explicit BodyLoan(const asio::any_io_executor& strand) : strand(strand), read_ended(strand) {
        read_ended.expires_at(asio::steady_timer::time_point::max());
    }
    asio::any_io_executor strand;
    bool taken_back = false;
    bool reading = false;           // a read waits on the connection
    asio::steady_timer read_ended;  // cancelled as that read ends
};

class LentBody final : public BodyReader {
public:
    LentBody(std::shared_ptr<BodyLoan> loan, std::unique_ptr<BodyReader> body)
        : loan_(std::move(loan)), body_(std::move(body)) {}
    // Expires when this body is dropped, on whichever thread that happens.
    std::weak_ptr<void> presence() const { return presence_; }

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer out) override {
        co_return co_await await_on(loan_->strand, read_here(out));
    }
    // Copied at the end of the body: the parser they come from may be gone
    // by the time they are asked for.
    const http::fields& trailers() const override { return trailers_; }

private:
    asio::awaitable<Result<std::size_t>> read_here(asio::mutable_buffer out) {
        if (loan_->taken_back) {
            co_return std::unexpected(
                Error::io(IoErrorKind::ConnectionAborted, "request body no longer read: the answer has been sent"));
        }
        loan_->reading = true;
        auto got = co_await body_->read_some(out);
        loan_->reading = false;
        loan_->read_ended.cancel();
        if (got && *got == 0) trailers_ = body_->trailers();
        co_return got;
    }

    std::shared_ptr<BodyLoan> loan_;
    std::unique_ptr<BodyReader> body_;
    http::fields trailers_;
    std::shared_ptr<void> presence_ = std::make_shared<char>();
};

// Takes a lent body back: a read still waiting on the connection is
// cancelled (the connection is then in no state for another request), and
// none starts after this.
asio::awaitable<void> take_back(TlsStream& stream, BodyLoan& loan) {
    loan.taken_back = true;
    if (loan.reading) stream.next_layer().socket().cancel();
    while (loan.reading) co_await loan.read_ended.async_wait(use_tuple);
}

// Sends our close_notify and waits briefly for the client's.
asio::awaitable<void> close_tls(TlsStream& stream) {
    stream.next_layer().expires_after(TLS_SHUTDOWN_LIMIT);
    co_await stream.async_shutdown(use_tuple);
}

}  // namespace

asio::awaitable<Result<void>> serve_http1(TlsStream& stream, InnerHandler handler) {
    beast::flat_buffer buffer(http1::READ_BUFFER_LIMIT);
    // The relay buffer of response bodies, made when the first answer comes.
    std::unique_ptr<char[]> relay;
    bool first = true;
    for (;;) {
        if (!first && http1::awaits_next_request(buffer)) {
            http1::expire_after(stream, HTTP_KEEP_ALIVE_IDLE_TIMEOUT);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
            if (ec) {
                if (is_client_gone(ec)) co_return Result<void>{};
                co_return std::unexpected(error_from_asio(ec).context("read request"));
            }
            buffer.commit(n);
        }
        first = false;

        http1::RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(HTTP_HEADER_BLOCK_LIMIT));
        parser.body_limit(boost::none);
        http1::expire_after(stream, HTTP_HEAD_READ_TIMEOUT);
        const error_code read_ec = co_await http1::read_request_head(stream, buffer, parser);
        if (read_ec) {
            if (read_ec == http::error::header_limit) {
                co_await answer_and_close(stream, http1::malformed_request_answer(read_ec));
                co_return fail("request header fields too large");
            }
            if (http1::is_parse_error(read_ec)) {
                co_await answer_and_close(stream, http1::malformed_request_answer(read_ec));
                // The cause in the message itself: the session's error keeps
                // only the message.
                co_return fail("invalid HTTP request: {}", read_ec.message());
            }
            if (buffer.size() == 0 && is_client_gone(read_ec)) co_return Result<void>{};
            co_return std::unexpected(error_from_asio(read_ec).context("read request"));
        }
        const auto& received = parser.get();
        if (static_cast<std::size_t>(std::distance(received.begin(), received.end())) > HTTP_HEADER_FIELD_LIMIT) {
            co_await answer_and_close(stream, text_response(http::status::request_header_fields_too_large,
                                                            "request header fields too large"));
            co_return fail("request header fields too large");
        }
        if (http1::has_unframed_transfer_coding(parser)) {
            co_await answer_and_close(stream, text_response(http::status::bad_request, "invalid request framing"));
            co_return fail("invalid request framing: a transfer coding after chunked");
        }
        const bool keep_alive = received.keep_alive();
        const bool head_request = received.method() == http::verb::head;
        const unsigned version = received.version();
        http1::ClientBodyState body_state{http1::expects_continue(received)};

        MitmRequest request;
        request.head = received.base();
        // Nothing reads the client while the handler works; whether it has
        // left shows on the tunnel's socket.
        request.client_left = [&stream] { return peer_has_closed(stream.next_layer().socket()); };
        std::shared_ptr<BodyLoan> loan;
        // Alive while something may still read the body.
        std::weak_ptr<void> borrower;
        if (!parser.is_done()) {
            loan = std::make_shared<BodyLoan>(co_await asio::this_coro::executor);
            auto lent = std::make_unique<LentBody>(
                loan, std::make_unique<http1::ClientBodyReader<TlsStream>>(stream, buffer, parser, body_state));
            borrower = lent->presence();
            request.body = std::move(lent);
            if (!parser.chunked()) {
                if (auto length = parser.content_length()) request.content_length = *length;
            }
        }
        MitmResponse response = co_await handler(std::move(request));
        if (body_state.malformed) {
            // The client's fault, whatever the handler made of the failed
            // read; its connection is in no state for another request.
            if (loan) co_await take_back(stream, *loan);
            co_await answer_and_close(stream, http1::malformed_request_answer(body_state.malformed));
            co_return fail("invalid request body: {}", body_state.malformed.message());
        }

        if (loan && !parser.is_done() && !borrower.expired()) {
            // The answer came while the body is still being forwarded: both
            // go on at once, and the connection closes after the answer.
            // A client still waiting for "100 Continue" does not get it now
            // that the final answer is on its way.
            if (!body_state.continue_sent) body_state.expects_continue = false;
            // An interim answer still on its way out goes first: the read
            // that writes it ends once the body's next bytes are in.
            while (body_state.continue_writing && loan->reading) co_await loan->read_ended.async_wait(use_tuple);
            if (!relay) relay.reset(new char[RELAY_BUFFER_SIZE]);
            const bool written = co_await http1::write_response(
                stream, response.head, std::move(response.body), response.content_length, head_request, false,
                std::span<char>(relay.get(), RELAY_BUFFER_SIZE), MITM_LOG_TARGET, version);
            co_await take_back(stream, *loan);
            if (!written) co_return fail("write response");
            if (!parser.is_done()) co_await http1::linger_before_close(stream);
            co_await close_tls(stream);
            co_return Result<void>{};
        }
        if (loan) co_await take_back(stream, *loan);

        bool reusable = keep_alive && !response.close_connection;
        if (!parser.is_done()) {
            // A client waiting for "100 Continue" may never send the body,
            // and one whose body read broke off is in no known state.
            reusable = reusable && !body_state.failed &&
                       (!body_state.expects_continue || body_state.continue_sent) &&
                       co_await http1::drain_body(stream, buffer, parser, body_state);
        }
        reusable = reusable && !http1::needs_close_delimiting(response.head, response.content_length,
                                                              response.body != nullptr, head_request, version);
        if (!relay) relay.reset(new char[RELAY_BUFFER_SIZE]);
        if (!co_await http1::write_response(stream, response.head, std::move(response.body), response.content_length,
                                            head_request, reusable, std::span<char>(relay.get(), RELAY_BUFFER_SIZE),
                                            MITM_LOG_TARGET, version)) {
            co_return fail("write response");
        }
        if (!reusable) {
            if (!parser.is_done()) co_await http1::linger_before_close(stream);
            co_await close_tls(stream);
            // Read only to keep the connection, the body was found malformed.
            if (body_state.malformed) co_return fail("invalid request body: {}", body_state.malformed.message());
            co_return Result<void>{};
        }
    }
}

}  // namespace qv::network_proxy::mitm
