#include "upstream/http2.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <nghttp2/nghttp2.h>

#include "base/log.hpp"
#include "exception_text.hpp"
#include "limited_parser.hpp"
#include "nghttp2_guard.hpp"
#include "strand_call.hpp"
#include "coroutine_warnings.hpp"
#include "upstream/pool.hpp"
#include "upstream/resend.hpp"
#include "upstream/route.hpp"
#include "await_tuple.hpp"

namespace qv::network_proxy::upstream {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
// The session's own strand (make_own_strand).
using Strand = asio::any_io_executor;

constexpr std::size_t H2_READ_SIZE = 16 * 1024;
// The most frames' bytes gathered for one write (one frame more may pass it).
constexpr std::size_t WRITE_BATCH = 64 * 1024;
// What one stream may hold unread before the peer must wait for the reader.
// The connection's window is given back as soon as DATA is taken into its
// stream's buffer, so a stream whose reader stalls holds back that stream
// only, never its neighbours (other clients' requests to the same origin);
// the connection window bounds only what is in flight.
//
// A stream's window starts at STREAM_WINDOW_START (the connection's initial
// window, the same for all its streams) and doubles, up to STREAM_WINDOW_MAX,
// each time its reader comes back for more after it took every byte there
// was while the window held the origin back; the growth comes from the
// budget of the client connection that asked (UpstreamRequest::window_budget)
// and goes back to it with the stream. A stream whose reader stalls from the
// start holds its first window at most, and the streams of one client
// connection hold at most a first window each and that budget, however many
// there are; a single download still reaches the whole window within a few
// round trips.
constexpr std::int32_t STREAM_WINDOW_START = 16 * 1024;
constexpr std::int32_t STREAM_WINDOW_MAX = 256 * 1024;
constexpr std::int32_t CONNECTION_WINDOW = 1024 * 1024;
// The most a response head, and apart from it its trailers, may hold: names
// and values with 32 bytes each, as HPACK counts them. The same bound as an
// HTTP/1.1 origin's head.
constexpr std::size_t MAX_HEADER_LIST = 64 * 1024;

std::atomic<std::size_t> response_held_high_water{0};

// Fields that describe one HTTP/1.1 connection and must not be sent in
// HTTP/2; "host" becomes :authority.
bool connection_specific(std::string_view name) {
    for (std::string_view banned : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"}) {
        if (boost::beast::iequals(name, banned)) return true;
    }
    return false;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// A wake-up signal on the session's strand: set expiry far, cancel to wake.
struct Signal {
    explicit Signal(const Strand& strand) : timer(strand) {}
    asio::awaitable<void> wait() {
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(use_tuple);
    }
    void notify() { timer.cancel(); }
    asio::steady_timer timer;
};

struct Stream {
    explicit Stream(const Strand& strand) : signal(strand) {}
    ~Stream() {
        if (budget) budget->give_back(grown);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    std::int32_t id = -1;
    Signal signal;
    // Request body.
    BodyReaderPtr body;
    std::vector<char> out;
    std::size_t out_offset = 0;
    std::size_t out_size = 0;
    bool out_reading = false;
    bool out_done = false;
    std::optional<Error> out_error;
    std::function<void(std::size_t)> on_sent;  // told of the body's bytes handed to nghttp2
    // Response.
    int status = 0;
    http::response_header<> head;
    std::size_t header_bytes = 0;  // of the head, or of the trailers once it is done
    bool head_done = false;
    bool end_stream = false;
    http::fields trailers;
    std::string in;
    std::size_t in_offset = 0;
    // The client connection's budget, and what the window took of it: held
    // until nothing of the stream is left, its unread bytes included.
    std::shared_ptr<ResponseWindowBudget> budget;
    std::size_t grown = 0;
    // The reader took every byte there was while the window held the origin
    // back: if it comes back for more, it keeps up, and the window grows.
    bool window_held_back = false;
    bool closed = false;
    bool abandoned = false;  // the consumer dropped the body
    std::optional<Error> error;
    // The final answer's head began to come: an origin may refuse a stream
    // after an interim answer (100 Continue), and then it has not processed
    // the request.
    bool answer_began = false;
    std::function<void()> on_answer;  // told when it does
    // The session has begun to put the request's HEADERS out: from then on
    // the origin may have the request.
    bool headers_sent = false;
    // What a failure before any byte of an answer tells of the request.
    RequestFate fate = RequestFate::Failed;
};

class Session;

class Http2BodyReader final : public BodyReader {
public:
    Http2BodyReader(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
        : session_(std::move(session)), stream_(std::move(stream)) {}
    ~Http2BodyReader() override;
    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override;
    const http::fields& trailers() const override { return stream_->trailers; }

private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<Stream> stream_;
};

class Session final : public Http2Session, public std::enable_shared_from_this<Session> {
public:
    Session(TransportPtr transport, const asio::any_io_executor& executor)
        : strand_(make_own_strand(executor)), transport_(std::move(transport)), wake_(strand_) {
        touch();
    }

    ~Session() override {
        if (session_ != nullptr) nghttp2_session_del(session_);
    }

    Result<void> init() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, guarded<on_header>);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, guarded<on_frame_recv>);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, guarded<on_data_chunk>);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, guarded<on_stream_close>);
        nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, guarded<data_length>);
        nghttp2_session_callbacks_set_before_frame_send_callback(callbacks, guarded<before_frame_send>);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        nghttp2_option_set_no_auto_window_update(option, 1);
        int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) return fail("HTTP/2 session: {}", nghttp2_strerror(rv));
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW_START}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
        return {};
    }

    // The completion of the session's own tasks, on its strand: one that
    // throws ends the session, and with it its streams, rather than leave
    // them waiting.
    struct EndingOnFailure {
        std::shared_ptr<Session> self;
        void operator()(std::exception_ptr failure) const {
            if (!failure) return;
            const std::string what = exception_text(failure);
            log::warn(UPSTREAM_LOG_TARGET, "HTTP/2 upstream connection failed: {}", what);
            self->shut(Error::io(IoErrorKind::Other, fmt::format("HTTP/2 connection failed: {}", what)));
        }
    };

    void run() {
        auto self = shared_from_this();
        asio::co_spawn(strand_, [self]() { return self->reader(); }, EndingOnFailure{self});
        asio::co_spawn(strand_, [self]() { return self->writer(); }, EndingOnFailure{self});
    }

    asio::awaitable<Result<UpstreamResponse>> submit(Http2Claim claim, UpstreamRequest& request,
                                                     ExchangeNote& note) override {
        // The session's frame is kept by submit_on_strand's own reference;
        // the caller's, with `request` and `note`, waits for its end. The
        // claim goes with the task: a task that never runs gives it back.
        note.fate = RequestFate::Failed;
        co_return co_await await_on(strand_, submit_on_strand(std::move(claim), request, note));
    }

    bool usable(std::chrono::steady_clock::time_point now) const override {
        if (!open_.load() || !open_for_new_.load()) return false;
        if (taken_.load() > 0) return true;
        return now - last_active() < IDLE_TIMEOUT;
    }

    std::optional<std::chrono::steady_clock::time_point> idle_since() const override {
        if (taken_.load() > 0) return std::nullopt;
        return last_active();
    }

    void retire() override {
        open_for_new_.store(false);
        retired_.store(true);
        // The writer looks again: it says goodbye once no stream is left.
        asio::post(strand_, [self = shared_from_this()] { self->wake(); });
    }

    void close_once_idle() override {
        retired_.store(true);
        asio::post(strand_, [self = shared_from_this()] { self->wake(); });
    }

    bool closed() const override { return !open_.load(); }

    void on_closed(std::function<void()> hook) override {
        {
            std::lock_guard lock(closed_hook_mutex_);
            if (open_.load()) {
                closed_hook_ = std::move(hook);
                return;
            }
        }
        hook();
    }

    void close() override {
        auto self = shared_from_this();
        asio::post(strand_, [self] { self->shut(Error::io(IoErrorKind::ConnectionAborted, "HTTP/2 connection closed")); });
    }

    // --- on the strand ---------------------------------------------------

    asio::awaitable<Result<std::size_t>> read_body(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream,
                                                   asio::mutable_buffer buffer) {
        (void)self;  // keeps the session alive while this runs on its strand
        // A cancelled read answers an error; the reader's owner drops it, and
        // that resets the stream.
        co_await asio::this_coro::throw_if_cancelled(false);
        if (std::exchange(stream->window_held_back, false) && open_.load() && !stream->closed) {
            widen(*stream);
            wake();
        }
        while (stream->in_offset == stream->in.size() && !stream->closed) {
            co_await stream->signal.wait();
            if (co_await cancelled()) co_return std::unexpected(cancelled_error());
        }
        std::size_t available = stream->in.size() - stream->in_offset;
        if (available == 0) {
            if (stream->error) co_return std::unexpected(*stream->error);
            co_return std::size_t{0};
        }
        std::size_t count = std::min(available, buffer.size());
        std::memcpy(buffer.data(), stream->in.data() + stream->in_offset, count);
        stream->in_offset += count;
        const bool caught_up = stream->in_offset == stream->in.size();
        if (caught_up) {
            stream->in.clear();
            stream->in_offset = 0;
        }
        // The connection's share was given back when the bytes came; a
        // closed stream has no window left to open.
        if (open_.load() && !stream->closed) {
            // Before the bytes are given back, what the origin may still send
            // tells whether the window held it back.
            if (caught_up) stream->window_held_back = held_back(*stream);
            nghttp2_session_consume_stream(session_, stream->id, count);
            wake();
        }
        co_return count;
    }

    void abandon(const std::shared_ptr<Stream>& stream) {
        if (!open_.load()) return;
        stream->abandoned = true;
        std::string().swap(stream->in);
        stream->in_offset = 0;
        if (!stream->closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
        wake();
    }

    Strand& strand() { return strand_; }

protected:
    bool take_slot(bool forced) override {
        if (forced) {
            taken_.fetch_add(1);
            return true;
        }
        if (!open_.load() || !open_for_new_.load()) return false;
        std::uint32_t taken = taken_.load();
        do {
            if (taken >= stream_limit_.load()) return false;
            // One that goes once idle is joined only while busy: once its
            // last slot is back, none is taken again before its goodbye.
            if (taken == 0 && retired_.load()) return false;
        } while (!taken_.compare_exchange_weak(taken, taken + 1));
        return true;
    }

    void give_back_slot() override {
        // Off the strand: the writer, waiting while the connection is busy,
        // is told when it becomes idle.
        if (taken_.fetch_sub(1) != 1) return;
        touch();
        asio::post(strand_, [self = shared_from_this()] { self->wake(); });
    }

    std::shared_ptr<Http2Session> shared_self() override { return shared_from_this(); }

private:
    void touch() { last_active_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    std::chrono::steady_clock::time_point last_active() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_active_.load()));
    }

    // A stream that held a slot has left streams_. On the strand.
    void stream_ended() {
        if (taken_.fetch_sub(1) == 1) touch();
    }

    // nghttp2's callbacks, none of which lets an exception through: one that
    // throws fails the session, its text kept for the streams' error.
    static void callback_failed(void* user, std::string_view what) {
        auto* self = static_cast<Session*>(user);
        if (!self->callback_failure_) self->callback_failure_ = std::string(what);
    }
    template <auto Callback>
    static constexpr auto guarded = &GuardedCallback<Callback, &Session::callback_failed>::call;

    // The failure of nghttp2's `code`, or of the callback that caused it.
    Error protocol_error(int code) const {
        if (callback_failure_) {
            return Error::io(IoErrorKind::Other, fmt::format("HTTP/2 connection failed: {}", *callback_failure_));
        }
        return Error::io(IoErrorKind::InvalidData, fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(code)));
    }

    void wake() { wake_.cancel(); }

    // Whether the origin, whose bytes the stream's reader has all taken (not
    // given back yet), has half the window or less left to send: then the
    // window, not the origin, sets the pace. (A reader that keeps up with an
    // origin that sends slowly takes nothing of the budget.)
    bool held_back(const Stream& stream) const {
        if (stream.end_stream) return false;
        const std::int32_t window = nghttp2_session_get_stream_effective_local_window_size(session_, stream.id);
        const std::int32_t left = nghttp2_session_get_stream_local_window_size(session_, stream.id);
        return window > 0 && window < STREAM_WINDOW_MAX && left <= window / 2;
    }

    // Doubles the stream's window, as far as its budget lets it.
    void widen(Stream& stream) {
        if (stream.end_stream) return;
        const std::int32_t window = nghttp2_session_get_stream_effective_local_window_size(session_, stream.id);
        if (window <= 0 || window >= STREAM_WINDOW_MAX) return;
        const auto wanted = static_cast<std::size_t>(std::min(window, STREAM_WINDOW_MAX - window));
        const std::size_t got = stream.budget ? stream.budget->take(wanted) : wanted;
        if (got == 0) return;
        if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, stream.id,
                                                  window + static_cast<std::int32_t>(got)) != 0) {
            if (stream.budget) stream.budget->give_back(got);
            return;
        }
        if (stream.budget) stream.grown += got;
    }

    static asio::awaitable<bool> cancelled() {
        co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    }
    static Error cancelled_error() { return Error::io(IoErrorKind::ConnectionAborted, "HTTP/2 request cancelled"); }

    asio::awaitable<Result<UpstreamResponse>> submit_on_strand(Http2Claim claim, UpstreamRequest& request,
                                                               ExchangeNote& note) {
        auto self = shared_from_this();
        // Cancelled while waiting for the head, the stream is reset here:
        // nothing is left that would read it.
        co_await asio::this_coro::throw_if_cancelled(false);
        if (!open_.load()) {
            note.fate = RequestFate::NotProcessed;
            co_return std::unexpected(Error::io(IoErrorKind::ConnectionAborted, "HTTP/2 connection closed"));
        }
        // Only the slot of the request that dialled the connection is taken
        // before the origin says how many streams it allows; nghttp2 would
        // hold a stream past that many until another ended.
        if (settings_known_ && streams_.size() >= stream_limit_.load()) {
            note.fate = RequestFate::NotProcessed;
            co_return std::unexpected(no_stream_for_it());
        }
        auto target = derive_target(request.head.target());
        if (!target) co_return std::unexpected(Error::io(IoErrorKind::InvalidInput, "request target is not an absolute URI"));
        std::string method(request.head.method_string());
        std::string authority =
            request.head.count(http::field::host) ? std::string(request.head[http::field::host]) : target->authority();
        std::string path = origin_form(request.head.target());
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& field : request.head) {
            if (connection_specific(field.name_string())) continue;
            std::string name = lower(field.name_string());
            // Only "te: trailers" may cross into HTTP/2.
            if (name == "te" && !boost::beast::iequals(field.value(), "trailers")) continue;
            fields.emplace_back(std::move(name), std::string(field.value()));
        }
        auto make = [](const std::string& name, const std::string& value, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                              flags};
        };
        auto flags_of = [&](const std::string& name) -> std::uint8_t {
            return std::ranges::find(request.sensitive_fields, name) != request.sensitive_fields.end()
                       ? NGHTTP2_NV_FLAG_NO_INDEX
                       : NGHTTP2_NV_FLAG_NONE;
        };
        const std::string method_name = ":method", scheme_name = ":scheme", authority_name = ":authority",
                          path_name = ":path";
        std::vector<nghttp2_nv> nva{make(method_name, method), make(scheme_name, target->scheme),
                                    make(authority_name, authority), make(path_name, path)};
        std::string length_value;
        const std::string length_name = "content-length";
        for (const auto& [name, value] : fields) {
            if (name == length_name) continue;
            nva.push_back(make(name, value, flags_of(name)));
        }
        if (request.body && request.content_length) {
            length_value = std::to_string(*request.content_length);
            nva.push_back(make(length_name, length_value));
        }

        auto stream = std::make_shared<Stream>(strand_);
        stream->body = std::move(request.body);
        stream->budget = request.window_budget;
        stream->on_answer = note.answer_began;
        stream->on_sent = note.body_sent;
        nghttp2_data_provider provider{};
        provider.source.ptr = stream.get();
        provider.read_callback = guarded<on_data_source>;
        std::int32_t id =
            nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), stream->body ? &provider : nullptr, stream.get());
        if (id < 0) co_return std::unexpected(Error::io(IoErrorKind::Other, fmt::format("HTTP/2 request: {}", nghttp2_strerror(id))));
        stream->id = id;
        if (stream->body) stream->out.resize(BODY_CHUNK);
        streams_[id] = stream;
        hand_to_stream(claim);
        touch();
        wake();
        while (!stream->head_done && !stream->closed) {
            co_await stream->signal.wait();
            if (co_await cancelled()) {
                abandon(stream);
                co_return std::unexpected(cancelled_error());
            }
        }
        if (!stream->head_done) {
            note.fate = stream->fate;
            co_return std::unexpected(stream->error ? *stream->error
                                                    : Error::io(IoErrorKind::UnexpectedEof, "HTTP/2 stream closed before the response head"));
        }
        UpstreamResponse response;
        response.head = stream->head;
        bool no_body = request.head.method() == http::verb::head || stream->status == 204 || stream->status == 304;
        if (!no_body) response.body = std::make_unique<Http2BodyReader>(shared_from_this(), stream);
        co_return response;
    }

    // What the buffer holds and has not handed to nghttp2 is still whole in
    // the proxy's hands for a request sent again.
    static_assert(BODY_CHUNK <= RESEND_READ_AHEAD);

    // Fills the stream's request buffer from its body; the data source defers
    // until this has bytes, then the session is told to resume.
    asio::awaitable<void> pump(std::shared_ptr<Stream> stream) {
        auto self = shared_from_this();
        // Spawned from inside the data source, whose DEFERRED answer must be
        // taken before the session can be told to resume: go round the strand once.
        co_await asio::post(strand_, asio::use_awaitable);
        // A stream that ended meanwhile (its connection failed as its head
        // went out) reads nothing: the body is then still whole for a new
        // connection.
        if (stream->closed || !open_.load()) {
            stream->out_reading = false;
            co_return;
        }
        auto got = co_await stream->body->read_some(asio::buffer(stream->out));
        stream->out_reading = false;
        if (!got) {
            stream->out_error = std::move(got.error());
        } else if (*got == 0) {
            stream->out_done = true;
        } else {
            stream->out_offset = 0;
            stream->out_size = *got;
        }
        if (!stream->closed && open_.load()) {
            if (stream->out_error) {
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
            } else {
                nghttp2_session_resume_data(session_, stream->id);
            }
            wake();
        }
    }

    asio::awaitable<void> reader() {
        auto self = shared_from_this();
        std::vector<std::uint8_t> buffer(H2_READ_SIZE);
        while (open_.load()) {
            auto got = co_await transport_->read_some(asio::buffer(buffer));
            if (!open_.load()) break;
            if (!got || *got == 0) {
                shut(got ? Error::io(IoErrorKind::UnexpectedEof, "HTTP/2 connection closed by upstream") : got.error());
                break;
            }
            auto used = nghttp2_session_mem_recv(session_, buffer.data(), *got);
            if (used < 0) {
                shut(protocol_error(static_cast<int>(used)));
                break;
            }
            wake();
        }
    }

    asio::awaitable<void> writer() {
        auto self = shared_from_this();
        std::vector<std::uint8_t> pending;
        while (open_.load()) {
            // What the session has to say goes out in one write, up to a
            // bound: a body's frames then make whole TLS records.
            pending.clear();
            if (pending.capacity() == 0) pending.reserve(WRITE_BATCH + TLS_RECORD);
            int failure = 0;
            while (pending.size() < WRITE_BATCH) {
                const std::uint8_t* data = nullptr;
                auto length = nghttp2_session_mem_send(session_, &data);
                if (length <= 0) {
                    failure = static_cast<int>(length);
                    break;
                }
                pending.insert(pending.end(), data, data + length);
            }
            if (failure < 0) {
                shut(protocol_error(failure));
                break;
            }
            if (!pending.empty()) {
                auto written = co_await transport_->write_all(asio::buffer(pending));
                if (!written) {
                    shut(std::move(written.error()));
                    break;
                }
                continue;
            }
            const bool idle = taken_.load() == 0;
            // A connection without streams keeps no batch memory.
            if (idle) std::vector<std::uint8_t>().swap(pending);
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
                shut(Error::io(IoErrorKind::ConnectionAborted, "HTTP/2 connection ended"));
                break;
            }
            if (idle && retired_.load()) {
                co_await say_goodbye("HTTP/2 connection retired");
                break;
            }
            // An idle connection waits for new streams at most the idle time
            // limit, then says goodbye.
            wake_.expires_after(idle ? std::chrono::duration_cast<asio::steady_timer::duration>(IDLE_TIMEOUT)
                                     : asio::steady_timer::duration::max());
            auto [error] = co_await wake_.async_wait(use_tuple);
            if (!error && taken_.load() == 0 && !usable(std::chrono::steady_clock::now())) {
                co_await say_goodbye("HTTP/2 connection closed after being idle");
                break;
            }
        }
    }

    // Tells the origin no more streams will come (GOAWAY, no error) and ends
    // the connection.
    asio::awaitable<void> say_goodbye(std::string_view why) {
        open_for_new_.store(false);
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        const std::uint8_t* goodbye = nullptr;
        auto size = nghttp2_session_mem_send(session_, &goodbye);
        if (size > 0) (void)co_await transport_->write_all(asio::buffer(goodbye, static_cast<std::size_t>(size)));
        shut(Error::io(IoErrorKind::ConnectionAborted, std::string(why)));
    }

    // Ends the connection and fails every open stream with `error`.
    void shut(Error error) {
        std::function<void()> hook;
        {
            // Taken with the end, so that a hook set meanwhile is called by
            // whoever sets it.
            std::lock_guard lock(closed_hook_mutex_);
            if (!open_.exchange(false)) return;
            hook = std::move(closed_hook_);
        }
        transport_->close();
        for (auto& [id, stream] : streams_) {
            stream->closed = true;
            if (!stream->error) {
                stream->error = error;
                if (!stream->answer_began) stream->fate = fate_at_end(id, *stream);
            }
            stream->signal.notify();
            stream_ended();
        }
        streams_.clear();
        parked_.clear();
        wake();
        if (hook) hook();
    }

    Error no_stream_for_it() const {
        return Error::io(IoErrorKind::ConnectionRefused,
                         fmt::format("HTTP/2 origin allows no stream for the request (at most {} at once)",
                                     stream_limit_.load()));
    }

    // The origin has said how many streams it allows at once. Requests whose
    // HEADERS have not gone out yet beyond that many would wait in nghttp2
    // for another stream to end, which a stalled reader may never let
    // happen: they fail now as not processed, their HEADERS cancelled.
    void refuse_streams_past_limit() {
        const std::uint32_t limit = stream_limit_.load();
        std::uint32_t going = 0;
        std::vector<std::int32_t> refused;
        for (const auto& [id, stream] : streams_) going += stream->headers_sent ? 1 : 0;
        for (const auto& [id, stream] : streams_) {
            if (stream->headers_sent) continue;
            if (going < limit) {
                ++going;
            } else {
                refused.push_back(id);
            }
        }
        for (std::int32_t id : refused) {
            auto it = streams_.find(id);
            auto stream = it->second;
            // A request's HEADERS still queued are dropped, never sent; nghttp2
            // may still name the stream when it drops them, so it is kept
            // until then.
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            parked_.emplace(id, stream);
            streams_.erase(it);
            stream_ended();
            stream->closed = true;
            stream->fate = RequestFate::NotProcessed;
            stream->error = no_stream_for_it();
            stream->signal.notify();
        }
    }

    // What the connection's end tells of a stream that had no answer yet.
    // A stream that a GOAWAY left out (a last stream id below it) was closed
    // as refused when the GOAWAY came; one it covers may have been processed.
    RequestFate fate_at_end(std::int32_t id, const Stream& stream) const {
        if (!stream.headers_sent) return RequestFate::NotProcessed;
        if (goaway_last_stream_ && id > *goaway_last_stream_) return RequestFate::NotProcessed;
        return RequestFate::MaybeProcessed;
    }

    static Stream* stream_of(nghttp2_session* session, std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static ssize_t on_data_source(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                                  std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto* self = static_cast<Session*>(user);
        auto* stream = static_cast<Stream*>(source->ptr);
        if (stream->out_error) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (stream->out_size > stream->out_offset) {
            std::size_t count = std::min(length, stream->out_size - stream->out_offset);
            std::memcpy(buffer, stream->out.data() + stream->out_offset, count);
            stream->out_offset += count;
            if (stream->on_sent) stream->on_sent(count);
            return static_cast<ssize_t>(count);
        }
        if (stream->out_done) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            const auto& trailers = stream->body->trailers();
            if (trailers.begin() != trailers.end()) {
                std::vector<std::string> texts;
                for (const auto& field : trailers) {
                    texts.push_back(lower(field.name_string()));
                    texts.emplace_back(field.value());
                }
                std::vector<nghttp2_nv> nva;
                for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
                    nva.push_back({reinterpret_cast<std::uint8_t*>(texts[i].data()),
                                   reinterpret_cast<std::uint8_t*>(texts[i + 1].data()), texts[i].size(), texts[i + 1].size(),
                                   NGHTTP2_NV_FLAG_NONE});
                }
                if (nghttp2_submit_trailer(session, id, nva.data(), nva.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
            return 0;
        }
        if (!stream->out_reading) {
            stream->out_reading = true;
            auto owned = self->streams_.find(id);
            if (owned != self->streams_.end()) {
                asio::co_spawn(self->strand_, self->pump(owned->second), EndingOnFailure{self->shared_from_this()});
            }
        }
        return NGHTTP2_ERR_DEFERRED;
    }

    static ssize_t data_length(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t, std::int32_t, std::uint32_t,
                               void*) {
        // nghttp2 takes less when a window or the peer's frame limit is smaller.
        return static_cast<ssize_t>(DATA_PAYLOAD);
    }

    // Called as a frame is about to be serialized: once a request's HEADERS
    // are, its bytes may reach the origin, whatever becomes of the write.
    static int before_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        if (Stream* stream = stream_of(session, frame->hd.stream_id)) stream->headers_sent = true;
        return 0;
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        Stream* stream = stream_of(session, frame->hd.stream_id);
        if (stream == nullptr) return 0;
        std::string_view key(reinterpret_cast<const char*>(name), name_length);
        std::string_view text(reinterpret_cast<const char*>(value), value_length);
        stream->header_bytes += name_length + value_length + 32;
        if (stream->header_bytes > MAX_HEADER_LIST || !fits_beast_field(key, text)) {
            // nghttp2 resets the stream; the error says why.
            if (!stream->error) {
                stream->error = Error::io(IoErrorKind::InvalidData,
                                          stream->head_done ? "upstream response trailers too large"
                                                            : "upstream response header fields too large");
            }
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (stream->head_done) {
            stream->trailers.insert(key, text);
        } else if (key == ":status") {
            // nghttp2 has checked it is three digits.
            int status = 0;
            for (char c : text) status = status * 10 + (c - '0');
            stream->status = status;
            // The first field of a head; one of a final answer begins the answer.
            if (!stream->answer_began && (status < 100 || status >= 200)) {
                stream->answer_began = true;
                if (stream->on_answer) stream->on_answer();
            }
        } else if (!key.starts_with(':')) {
            stream->head.insert(key, text);
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Session*>(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            // Streams above the last one named are closed by nghttp2 as
            // refused; a later GOAWAY may only name a lower one.
            const std::int32_t last = frame->goaway.last_stream_id;
            self->goaway_last_stream_ = std::min(self->goaway_last_stream_.value_or(last), last);
            self->open_for_new_.store(false);
            return 0;
        }
        if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            self->stream_limit_.store(nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
            self->settings_known_ = true;
            self->refuse_streams_past_limit();
            return 0;
        }
        Stream* stream = stream_of(session, frame->hd.stream_id);
        if (stream == nullptr) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_done) {
            if (stream->status >= 100 && stream->status < 200) {
                // An interim answer; the real head follows.
                stream->head = {};
                stream->status = 0;
                stream->header_bytes = 0;
                return 0;
            }
            stream->head.result(static_cast<unsigned>(stream->status));
            stream->head.version(20);
            stream->head_done = true;
            stream->header_bytes = 0;
            stream->signal.notify();
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            stream->end_stream = true;
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                             void*) {
        // The bytes leave the connection here, for their stream's buffer
        // (bounded by the stream's window) or for nowhere.
        nghttp2_session_consume_connection(session, length);
        Stream* stream = stream_of(session, id);
        if (stream == nullptr || stream->abandoned) return 0;
        // The bytes already read go before new ones come: a consumer slower
        // than the origin never drains the buffer, and would otherwise leave
        // the whole body behind it.
        if (stream->in_offset > 0 && stream->in_offset >= stream->in.size() - stream->in_offset) {
            stream->in.erase(0, stream->in_offset);
            stream->in_offset = 0;
        }
        stream->in.append(reinterpret_cast<const char*>(data), length);
        std::size_t seen = response_held_high_water.load(std::memory_order_relaxed);
        while (stream->in.size() > seen &&
               !response_held_high_water.compare_exchange_weak(seen, stream->in.size(), std::memory_order_relaxed)) {
        }
        stream->signal.notify();
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
        auto* self = static_cast<Session*>(user);
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) {
            self->parked_.erase(id);
            return 0;
        }
        auto stream = it->second;
        self->streams_.erase(it);
        self->stream_ended();
        self->touch();
        stream->closed = true;
        // Refused (by a reset, or by a GOAWAY that left it out), or closed
        // before its HEADERS went out: the origin did not process it.
        if (!stream->answer_began && (error_code == NGHTTP2_REFUSED_STREAM || !stream->headers_sent)) {
            stream->fate = RequestFate::NotProcessed;
        }
        if (!stream->error && (error_code != NGHTTP2_NO_ERROR || !stream->end_stream)) {
            stream->error = Error::io(IoErrorKind::ConnectionReset,
                                      fmt::format("HTTP/2 stream reset by upstream: {}", nghttp2_http2_strerror(error_code)));
        }
        stream->signal.notify();
        return 0;
    }

    Strand strand_;
    TransportPtr transport_;
    asio::steady_timer wake_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    // Streams refused before their HEADERS went out, until nghttp2 drops them.
    std::map<std::int32_t, std::shared_ptr<Stream>> parked_;
    std::optional<std::int32_t> goaway_last_stream_;  // the lowest last stream id of the GOAWAYs received
    std::atomic<bool> open_{true};
    std::atomic<bool> open_for_new_{true};
    std::atomic<bool> retired_{false};  // says goodbye once idle
    // Stream slots taken: by claims not yet used, and by streams_.
    std::atomic<std::uint32_t> taken_{0};
    // How many streams the origin allows at once, as it last said; one until
    // its first SETTINGS (a request may go with the client's preface).
    std::atomic<std::uint32_t> stream_limit_{1};
    bool settings_known_ = false;  // on the strand
    std::atomic<std::chrono::steady_clock::rep> last_active_{0};
    std::optional<std::string> callback_failure_;
    std::mutex closed_hook_mutex_;
    std::function<void()> closed_hook_;  // under closed_hook_mutex_

    friend class Http2BodyReader;
};

Http2BodyReader::~Http2BodyReader() {
    // The consumer stopped reading: cancel the stream so its window is not
    // held forever.
    asio::post(session_->strand(), [session = session_, stream = stream_] { session->abandon(stream); });
}

asio::awaitable<Result<std::size_t>> Http2BodyReader::read_some(asio::mutable_buffer buffer) {
    if (buffer.size() == 0) co_return std::size_t{0};
    co_return co_await await_on(session_->strand(), session_->read_body(session_, stream_, buffer));
}

}  // namespace

Http2Claim& Http2Claim::operator=(Http2Claim&& other) noexcept {
    if (this != &other) {
        release();
        session_ = std::move(other.session_);
        holds_slot_ = std::exchange(other.holds_slot_, false);
    }
    return *this;
}

void Http2Claim::release() {
    if (std::exchange(holds_slot_, false)) session_->give_back_slot();
}

asio::awaitable<Result<UpstreamResponse>> Http2Claim::submit(UpstreamRequest& request, ExchangeNote& note) {
    Http2Claim slot;
    slot.session_ = session_;
    slot.holds_slot_ = std::exchange(holds_slot_, false);
    co_return co_await session_->submit(std::move(slot), request, note);
}

Http2Claim Http2Session::try_claim() {
    if (!take_slot(false)) return {};
    return Http2Claim(shared_self());
}

Http2Claim Http2Session::claim_first() {
    take_slot(true);
    return Http2Claim(shared_self());
}

std::size_t Http2Session::response_high_water() { return response_held_high_water.load(); }

void Http2Session::reset_response_high_water() { response_held_high_water.store(0); }

Result<std::shared_ptr<Http2Session>> Http2Session::start(TransportPtr transport, const asio::any_io_executor& executor) {
    auto session = std::make_shared<Session>(std::move(transport), executor);
    if (auto ready = session->init(); !ready) return std::unexpected(std::move(ready.error()));
    session->run();
    return session;
}

}  // namespace qv::network_proxy::upstream
