// The HTTP/2 server of an interception session: the sans-I/O core
// (h2_core.hpp) driven over the decrypted stream on the connection's strand,
// one coroutine per request stream into the session's handler.

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <nghttp2/nghttp2.h>

#include "base/log.hpp"
#include "coroutine_warnings.hpp"
#include "mitm/h2_core.hpp"
#include "mitm/inner_server.hpp"
#include "network_proxy/mitm.hpp"
#include "network_proxy/mitm_inspect.hpp"
#include "network_proxy/socket_util.hpp"
#include "strand_call.hpp"
#include "await_tuple.hpp"

namespace qv::network_proxy::mitm {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
// The session's own strand (make_own_strand).
using Strand = asio::any_io_executor;
using TlsStream = asio::ssl::stream<ClientStream>;
constexpr std::size_t READ_SIZE = 16 * 1024;
// The most frames' bytes gathered for one write (one frame more may pass it).
constexpr std::size_t WRITE_BATCH = 64 * 1024;
// How long a session that has failed waits for its GOAWAY to be written.
constexpr std::chrono::seconds FAILURE_GRACE{2};

// A wake-up on the connection's strand. The expiry stays at the far end, so
// several waiters can share it and a notify wakes them all.
struct Signal {
    explicit Signal(const Strand& strand) : timer(strand) { timer.expires_at(asio::steady_timer::time_point::max()); }
    asio::awaitable<void> wait() { co_await timer.async_wait(use_tuple); }
    void notify() { timer.cancel(); }
    asio::steady_timer timer;
};

// One request stream and the coroutine that serves it. Everything here is
// touched on the connection's strand only.
struct ServedStream {
    ServedStream(const Strand& strand, std::shared_ptr<H2Stream> stream) : h2(std::move(stream)), signal(strand) {}
    std::shared_ptr<H2Stream> h2;
    Signal signal;
    // Bound to the serving coroutine; emitted only while `serving`, so never
    // into a coroutine that has finished.
    asio::cancellation_signal cancel;
    bool serving = true;
    bool stopped = false;
    bool trailers_refusal_logged = false;

    void stop() {
        if (!serving || stopped) return;
        stopped = true;
        cancel.emit(asio::cancellation_type::terminal);
    }
};

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The exception a coroutine sees when its work is cancelled.
bool is_cancellation(const std::exception& e) {
    const auto* error = dynamic_cast<const boost::system::system_error*>(&e);
    return error != nullptr && error->code() == asio::error::operation_aborted;
}

std::vector<H2Field> fields_of(const http::fields& fields) {
    std::vector<H2Field> out;
    for (const auto& field : fields) out.push_back({std::string(field.name_string()), std::string(field.value())});
    return out;
}

// The answer's fields for HTTP/2: without the fields its Connection field
// names, and with the length only when it frames the body being sent.
std::vector<H2Field> response_fields(const MitmResponse& response, bool with_body, bool keep_length) {
    std::vector<std::string> named;
    for (auto [it, end] = response.head.equal_range(http::field::connection); it != end; ++it) {
        std::string_view value(it->value().data(), it->value().size());
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view token = value.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (!token.empty()) named.push_back(lowercase(token));
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        }
    }
    std::vector<H2Field> out;
    for (const auto& field : response.head) {
        std::string name = lowercase(field.name_string());
        if (std::find(named.begin(), named.end(), name) != named.end()) continue;
        if (name == "content-length" && !keep_length) continue;
        out.push_back({std::move(name), std::string(field.value())});
    }
    if (with_body && response.content_length) out.push_back({"content-length", std::to_string(*response.content_length)});
    return out;
}

class Connection final : public std::enable_shared_from_this<Connection> {
public:
    // `client`: the client's address as the failure of a flooded session
    // names it.
    Connection(Strand strand, InnerHandler handler, std::string client)
        : strand_(std::move(strand)),
          handler_(std::move(handler)),
          client_(std::move(client)),
          core_(H2Events{[this](std::int32_t id) { on_request(id); }, [this](std::int32_t id) { on_change(id); }}),
          wake_(strand_),
          done_(strand_) {}

    asio::awaitable<Result<void>> run(TlsStream& stream) {
        // Cancellation from the caller ends the session below; the cleanup
        // must still wait for everything that uses the stream.
        co_await asio::this_coro::throw_if_cancelled(false);
        auto self = shared_from_this();
        socket_ = &stream.next_layer().socket();
        if (auto started = core_.start(); !started) co_return std::unexpected(std::move(started.error()));
        ++running_;
        asio::co_spawn(strand_, read_loop(self, stream), asio::detached);
        Result<void> result = co_await write_loop(stream);

        ended_ = true;
        std::vector<std::shared_ptr<ServedStream>> served;
        for (auto& [id, entry] : streams_) served.push_back(entry);
        for (auto& entry : served) {
            entry->stop();
            entry->signal.notify();
        }
        boost::system::error_code ignored;
        stream.lowest_layer().cancel(ignored);
        failure_grace_.cancel();
        while (running_ > 0) co_await done_.wait();
        co_return result;
    }

    // --- for the request bodies, on the strand ---------------------------

    asio::awaitable<Result<std::size_t>> read_body(std::shared_ptr<Connection> self, std::shared_ptr<ServedStream> served,
                                                   asio::mutable_buffer buffer, http::fields* trailers) {
        (void)self;  // keeps the connection alive while this runs on its strand
        // A cancelled read answers an error; dropping the body abandons it.
        co_await asio::this_coro::throw_if_cancelled(false);
        for (;;) {
            if (ended_) co_return std::unexpected(Error::io(IoErrorKind::ConnectionAborted, "HTTP/2 connection closed"));
            H2Stream& h2 = *served->h2;
            if (h2.unread() > 0) {
                std::size_t count =
                    core_.read_body(h2, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer.data()), buffer.size()));
                wake();
                co_return count;
            }
            if (h2.in_end) {
                trailers->clear();
                for (const auto& field : h2.trailers) trailers->insert(field.name, field.value);
                co_return std::size_t{0};
            }
            if (h2.trailers_refused) {
                co_return std::unexpected(
                    Error::io(IoErrorKind::InvalidData, "HTTP/2 request trailers exceed the header list limit"));
            }
            if (h2.closed || h2.abandoned) {
                co_return std::unexpected(Error::io(
                    IoErrorKind::ConnectionReset, fmt::format("HTTP/2 stream reset by client: {}", nghttp2_http2_strerror(h2.close_code))));
            }
            co_await served->signal.wait();
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                co_return std::unexpected(Error::io(IoErrorKind::ConnectionAborted, "HTTP/2 request body read cancelled"));
            }
        }
    }

    void abandon(const std::shared_ptr<ServedStream>& served) {
        if (ended_ || served->h2->abandoned) return;
        core_.abandon_body(*served->h2);
        wake();
    }

    Strand& strand() { return strand_; }

private:
    void wake() { wake_.notify(); }

    void on_request(std::int32_t id) {
        if (ended_) return;
        auto h2 = core_.find(id);
        if (!h2) return;
        auto served = std::make_shared<ServedStream>(strand_, std::move(h2));
        streams_[id] = served;
        ++running_;
        // The completion keeps the stream, and so its cancellation signal,
        // until the coroutine has let go of the slot.
        asio::co_spawn(strand_, serve_stream(shared_from_this(), served),
                       asio::bind_cancellation_slot(served->cancel.slot(), [served](std::exception_ptr) {}));
    }

    static bool is_abrupt_close(const boost::system::error_code& error) {
        return error == asio::error::connection_reset || error == asio::error::broken_pipe;
    }

    // Every stream that reached the handler has been answered in full (its
    // close, by either side, carried no error).
    bool all_streams_completed() const {
        return std::ranges::all_of(streams_, [](const auto& entry) {
            const H2Stream& h2 = *entry.second->h2;
            return h2.closed && h2.close_code == NGHTTP2_NO_ERROR;
        });
    }

    void on_change(std::int32_t id) {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        auto& served = it->second;
        served->signal.notify();
        if (served->h2->trailers_refused && !served->trailers_refusal_logged) {
            served->trailers_refusal_logged = true;
            log::warn(MITM_LOG_TARGET, "MITM HTTP/2 request trailers too large; stream reset (stream={})", id);
        }
        // A closed stream takes the work still done for it along (an upstream
        // request waiting for its head, a body being read): the client reset
        // it, or its answer is complete and nothing is left to do. Posted,
        // since this runs inside the core, which the cancelled work may call;
        // the reader stops them sooner (stop_closed_streams).
        if (served->h2->closed) {
            asio::post(strand_, [served] { served->stop(); });
        }
    }

    // Stops the work of every stream that the bytes just received closed,
    // before any of that work runs again: a request whose stream the client
    // reset goes no further than where it stands, and starts no dial.
    void stop_closed_streams() {
        std::vector<std::shared_ptr<ServedStream>> closed;
        for (auto& [id, entry] : streams_) {
            if (entry->h2->closed && entry->serving && !entry->stopped) closed.push_back(entry);
        }
        for (auto& entry : closed) entry->stop();
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Connection> self, TlsStream& stream) {
        (void)self;  // keeps the connection alive while the stream is read
        std::vector<std::uint8_t> buffer(READ_SIZE);
        try {
            while (!ended_) {
                auto [error, count] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
                if (ended_) break;
                if (error) {
                    // A client that leaves without close_notify has still left,
                    // and so has one that drops the connection once it has
                    // every answer it asked for.
                    if (error != asio::error::eof && error != asio::ssl::error::stream_truncated &&
                        !(is_abrupt_close(error) && all_streams_completed())) {
                        read_error_ = error_from_asio(error);
                    }
                    read_ended_ = true;
                    break;
                }
                auto fed = core_.receive(std::span<const std::uint8_t>(buffer.data(), count));
                stop_closed_streams();
                wake();
                if (!fed) {
                    // The GOAWAY gets a while to go out; a client that stops
                    // reading (a flood's usual shape) cannot hold the session.
                    failure_grace_.expires_after(FAILURE_GRACE);
                    auto [cancelled] = co_await failure_grace_.async_wait(use_tuple);
                    if (!cancelled && !ended_) {
                        boost::system::error_code ignored;
                        stream.lowest_layer().cancel(ignored);
                    }
                    break;
                }
            }
        } catch (const std::exception& e) {
            if (!read_error_) read_error_ = Error(e.what());
        }
        read_ended_ = true;
        wake();
        --running_;
        done_.notify();
    }

    asio::awaitable<Result<void>> write_loop(TlsStream& stream) {
        std::optional<Error> write_error;
        std::vector<std::uint8_t> pending;
        for (;;) {
            // What the session has to say goes out in one write, up to a
            // bound. Its frames are all made before the client's next bytes
            // are read, so the session's state has moved on with them: an
            // answer that ends in its head's batch has ended before a client
            // reacting to the head is heard.
            pending.clear();
            bool output_failed = false;
            while (pending.size() < WRITE_BATCH) {
                auto out = core_.output();
                if (!out) {
                    output_failed = true;
                    break;
                }
                if (out->empty()) break;
                pending.insert(pending.end(), out->begin(), out->end());
            }
            if (!pending.empty()) {
                auto [error, written] = co_await asio::async_write(stream, asio::buffer(pending), use_tuple);
                if (error) {
                    if (!(is_abrupt_close(error) && all_streams_completed())) write_error = error_from_asio(error);
                    break;
                }
                core_.written();
            }
            if (output_failed) break;
            if (!pending.empty()) continue;
            if (read_ended_ || core_.failure() || core_.finished()) break;
            // An idle connection keeps no batch memory.
            if (pending.capacity() > READ_SIZE) std::vector<std::uint8_t>().swap(pending);
            co_await wake_.wait();
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                write_error = Error::io(IoErrorKind::ConnectionAborted, "HTTP/2 session cancelled");
                break;
            }
        }
        if (core_.failure()) {
            // A flood is the client's doing, and the line that reports the
            // session's end says whose.
            if (core_.flooded()) {
                co_return fail("HTTP/2 session ended for flooding (client={}): {}", client_,
                               core_.failure()->message());
            }
            co_return std::unexpected(*core_.failure());
        }
        if (read_error_) co_return std::unexpected(*read_error_);
        if (write_error) co_return std::unexpected(*write_error);
        co_return Result<void>{};
    }

    asio::awaitable<void> serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<ServedStream> served) {
        try {
            // The stream's work begins once the bytes that opened it have been
            // taken in whole: a reset that came with them closes the stream
            // before any of its work is done.
            co_await asio::post(strand_, asio::use_awaitable);
            if (!ended_ && !served->h2->closed) co_await answer(self, served);
        } catch (const std::exception& e) {
            // Cancelled with its stream or the session, or failed: the stream
            // is reset below. Only a failure is worth a line.
            if (!ended_ && !served->h2->closed && !is_cancellation(e)) {
                log::warn(MITM_LOG_TARGET, "MITM HTTP/2 stream failed (stream={}, error={})", served->h2->id,
                          e.what());
            }
        }
        served->serving = false;
        if (!ended_) core_.release(served->h2->id);
        streams_.erase(served->h2->id);
        --running_;
        done_.notify();
        wake();
    }

    asio::awaitable<void> answer(std::shared_ptr<Connection> self, std::shared_ptr<ServedStream> served);

    Strand strand_;
    InnerHandler handler_;
    std::string client_;
    H2Core core_;
    Signal wake_;  // the writer waits on it
    Signal done_;  // run waits on it for the stream coroutines and the reader
    asio::steady_timer failure_grace_{strand_};
    std::map<std::int32_t, std::shared_ptr<ServedStream>> streams_;
    // Shared by the upstream answers of every stream of the connection: what
    // they hold unread, however many they are, stays within a first window
    // each and this.
    std::shared_ptr<ResponseWindowBudget> window_budget_ =
        std::make_shared<ResponseWindowBudget>(H2_ANSWER_WINDOW_BUDGET);
    // The client's socket, while run() runs (and with it every stream's work).
    asio::ip::tcp::socket* socket_ = nullptr;
    int running_ = 0;
    bool ended_ = false;
    bool read_ended_ = false;
    std::optional<Error> read_error_;
};

// A request body as the client sends it. Read from any executor: each read
// goes round the connection's strand.
class RequestBody final : public BodyReader {
public:
    RequestBody(std::shared_ptr<Connection> connection, std::shared_ptr<ServedStream> served)
        : connection_(std::move(connection)), served_(std::move(served)) {}
    ~RequestBody() override {
        asio::post(connection_->strand(), [connection = connection_, served = served_] { connection->abandon(served); });
    }

    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
        if (buffer.size() == 0) co_return std::size_t{0};
        co_return co_await await_on(connection_->strand(),
                                    connection_->read_body(connection_, served_, buffer, &trailers_));
    }
    const http::fields& trailers() const override { return trailers_; }

private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<ServedStream> served_;
    http::fields trailers_;
};

asio::awaitable<void> Connection::answer(std::shared_ptr<Connection> self, std::shared_ptr<ServedStream> served) {
    H2Stream& h2 = *served->h2;
    MitmRequest request;
    request.head.method_string(h2.method);
    request.head.target(h2.path);
    request.head.version(20);
    for (const auto& field : h2.fields) request.head.insert(field.name, field.value);
    request.authority = h2.authority;
    request.content_length = h2.content_length;
    if (h2.has_body) request.body = std::make_unique<RequestBody>(self, served);
    request.window_budget = window_budget_;
    // Asked on this strand, where the handler runs. The socket shows the
    // client's end before the reader has taken it in.
    request.client_left = [this, self, served] {
        return ended_ || read_ended_ || served->h2->closed || peer_has_closed(*socket_);
    };

    MitmResponse response;
    try {
        response = co_await handler_(std::move(request));
    } catch (const std::exception& e) {
        if (ended_ || h2.closed || is_cancellation(e)) throw;
        log::warn(MITM_LOG_TARGET, "MITM request handling failed: {}", e.what());
        response = MitmResponse{};
        response.head.result(http::status::bad_gateway);
    }
    if (ended_ || h2.closed) co_return;

    // HTTP/2 frames every body itself, so an answer that asks to close the
    // connection (an HTTP/1.1 framing problem) ends only its stream: a request
    // body still coming is refused once the answer is complete.
    const unsigned status = response.head.result_int();
    const bool head_only = h2.method == "HEAD" || status == 204 || status == 304 || status < 200;
    BodyReaderPtr body = head_only ? nullptr : std::move(response.body);
    response.body.reset();
    auto fields = response_fields(response, body != nullptr, head_only);

    // The answer's body a piece at a time: bytes, or its end (on the last
    // bytes when the body's length tells where it ends), or a failure. Each
    // piece is read into a buffer of its own, which the core then takes.
    std::vector<std::uint8_t> chunk;
    std::uint64_t sent = 0;
    struct Piece {
        std::size_t count = 0;  // bytes in `chunk`
        bool last = false;      // the body ends with them (or, without bytes, here)
        bool failed = false;    // cut short or longer than its length
    };
    auto next_piece = [&]() -> asio::awaitable<Piece> {
        chunk.resize(H2_RESPONSE_CHUNK);
        auto got = co_await body->read_some(asio::buffer(chunk));
        if (!got) co_return Piece{0, false, true};
        if (*got == 0) co_return Piece{0, true, false};
        sent += *got;
        const std::uint64_t length = response.content_length.value_or(~std::uint64_t{0});
        if (sent > length) co_return Piece{0, false, true};
        if (sent < length) co_return Piece{*got, false, false};
        // The bytes that complete a body of known length wait for its end,
        // so that the end goes out on their frame rather than on an empty
        // one after it.
        std::uint8_t probe = 0;
        auto end = co_await body->read_some(asio::buffer(&probe, 1));
        if (!end || *end != 0) co_return Piece{0, false, true};  // failed at its end, or longer than its length
        co_return Piece{*got, true, false};
    };

    // A client still sending a body of declared length may end it short as
    // soon as it sees the answer's head (curl does, on an error status). The
    // session takes such a request as malformed and resets the stream, and
    // whatever of the answer was not yet sent is lost with it. So the head
    // waits for the first piece of the body and goes out with it: an early
    // answer that fits one piece is complete before the client can react.
    std::optional<Piece> first;
    if (body && !h2.in_end && h2.content_length) {
        first = co_await next_piece();
        if (ended_ || h2.closed) co_return;
    }

    // An interim status cannot end a stream: answer it as a failure.
    if (auto submitted = core_.respond(h2, status < 200 ? 502 : status, fields, body != nullptr); !submitted) {
        core_.reset(h2, NGHTTP2_INTERNAL_ERROR);
        wake();
        co_return;
    }

    bool failed = false;  // reset: nothing more is read, the close is awaited
    auto hand_over = [&](const Piece& piece) {
        if (piece.failed) {
            core_.reset(h2, NGHTTP2_INTERNAL_ERROR);
            failed = true;
            return;
        }
        if (piece.count > 0) {
            chunk.resize(piece.count);
            core_.push_response_data(h2, std::exchange(chunk, {}));
        }
        if (piece.last) core_.end_response(h2, fields_of(body->trailers()));
    };
    if (first) hand_over(*first);
    wake();

    while (!ended_ && !h2.closed) {
        if (body && !failed && h2.wants_response_data()) {
            const Piece piece = co_await next_piece();
            if (ended_ || h2.closed) break;
            hand_over(piece);
            wake();
            continue;
        }
        co_await served->signal.wait();
    }
}

}  // namespace

asio::awaitable<Result<void>> serve_http2(asio::ssl::stream<ClientStream>& stream, InnerHandler handler) {
    Strand strand = make_own_strand(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    const auto peer = stream.next_layer().socket().remote_endpoint(ec);
    std::string client = ec ? std::string("unknown") : socket_address_text(peer);
    auto connection = std::make_shared<Connection>(strand, std::move(handler), std::move(client));
    try {
        co_return co_await await_on(strand, connection->run(stream));
    } catch (const std::exception& e) {
        co_return fail("{}", e.what());
    }
}

}  // namespace qv::network_proxy::mitm
