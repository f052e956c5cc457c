#pragma once
// An HTTP/2 client connection, shared by any number of concurrent requests.
// One nghttp2 session per connection, driven on the connection's own strand:
// a reader loop feeds received bytes to the session, a writer loop sends what
// the session produces. Request bodies are pulled by a data source that defers
// until the body yields bytes; response bodies are delivered a bounded window
// at a time, the stream's flow-control window opening only as the consumer
// reads (backpressure both ways), the connection's as soon as the bytes are
// in their stream's buffer, so that one stalled consumer holds back no other
// stream. A stream's window starts small and grows while its consumer keeps
// up, from the budget of the client connection that asked, so that what the
// streams of one client connection hold unread has a bound whatever their
// number.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "network_proxy/upstream.hpp"
#include "upstream/transport.hpp"

namespace qv::network_proxy::upstream {

// A request body's DATA frame fills one TLS record with its 9-byte header, so
// that a record never carries a frame's last few bytes alone (a send of its
// own, and a record the origin must open for them); the body is taken from
// its reader a few frames at a time.
inline constexpr std::size_t TLS_RECORD = 16 * 1024;
inline constexpr std::size_t FRAME_HEADER = 9;
inline constexpr std::size_t DATA_PAYLOAD = TLS_RECORD - FRAME_HEADER;
inline constexpr std::size_t BODY_CHUNK = 4 * DATA_PAYLOAD;

class Http2Session;

// A stream slot of a shared session, taken together with the choice of the
// session, so that no other request can take it meanwhile: a session hands
// out no more slots than the origin lets it open streams. Given back when
// dropped unused, or when the stream it was used for ends. Move-only; may be
// dropped on any thread.
class Http2Claim {
public:
    Http2Claim() = default;
    Http2Claim(Http2Claim&& other) noexcept
        : session_(std::move(other.session_)), holds_slot_(std::exchange(other.holds_slot_, false)) {}
    Http2Claim& operator=(Http2Claim&& other) noexcept;
    ~Http2Claim() { release(); }

    // The session it names; it stays named once the slot has been used.
    explicit operator bool() const { return session_ != nullptr; }
    const std::shared_ptr<Http2Session>& session() const { return session_; }

    // Sends one request on the slot (see Http2Session::submit), which passes
    // to the request's stream. Once per claim.
    boost::asio::awaitable<Result<UpstreamResponse>> submit(UpstreamRequest& request, ExchangeNote& note);

private:
    friend class Http2Session;
    explicit Http2Claim(std::shared_ptr<Http2Session> session) : session_(std::move(session)), holds_slot_(true) {}
    void release();
    // The slot passes to the stream made for it, which gives it back.
    void used() { holds_slot_ = false; }

    std::shared_ptr<Http2Session> session_;
    bool holds_slot_ = false;
};

class Http2Session {
public:
    virtual ~Http2Session() = default;

    // Starts the session on a strand of `executor`'s context over `transport`
    // (on which ALPN chose "h2").
    static Result<std::shared_ptr<Http2Session>> start(TransportPtr transport, const boost::asio::any_io_executor& executor);

    // A slot for one stream, or none when the session takes no new streams or
    // carries as many as the origin allows at once: a request sent there
    // would wait for another client's stream to end, and one whose reader
    // stalls may never end. Until the origin's SETTINGS come, a session counts
    // as allowing one stream. Thread-safe.
    Http2Claim try_claim();
    // A slot taken whatever the limit, for the request that dialled the
    // session, before anyone else can see it. When the origin turns out to
    // allow no stream for it, the request fails as one the origin did not
    // process.
    Http2Claim claim_first();

    // Sends one request (absolute target; its authority and scheme become the
    // pseudo-headers) on the slot of `claim` and answers the response head.
    // The stream takes the request's body; the rest of `request` is used only
    // until this returns. `note.answer_began` and `note.body_sent` are called
    // on the session's strand. On a failure before the answer began (an
    // interim answer does not count), `note.fate` tells what became of the
    // request: not processed when its HEADERS never went out (the origin
    // allowed no stream for it, among others), when the
    // origin refused the stream (REFUSED_STREAM), or when a GOAWAY left it
    // out (a last stream id below it); maybe processed when the connection
    // ended otherwise. May be called from any coroutine on any thread.
    virtual boost::asio::awaitable<Result<UpstreamResponse>> submit(Http2Claim claim, UpstreamRequest& request,
                                                                    ExchangeNote& note) = 0;

    // True while the connection takes new streams and has not been idle for
    // the idle time limit. Thread-safe.
    virtual bool usable(std::chrono::steady_clock::time_point now) const = 0;

    // Since when the connection has carried no stream (nor had a slot
    // taken); none while it has. Thread-safe.
    virtual std::optional<std::chrono::steady_clock::time_point> idle_since() const = 0;

    // Takes no new streams from now on and ends the connection with a GOAWAY
    // once its streams have ended: at once when it has none. Thread-safe.
    virtual void retire() = 0;

    // Takes new streams only while it carries some, and ends the connection
    // with a GOAWAY once its streams have ended: for a connection that the
    // pool does not keep but that requests may share while it is busy.
    // Thread-safe.
    virtual void close_once_idle() = 0;

    // Whether the connection has been closed (its descriptor given back).
    // Thread-safe.
    virtual bool closed() const = 0;

    // Calls `hook` once, as the connection closes: on the session's strand,
    // or here when it has closed already. One hook per session.
    virtual void on_closed(std::function<void()> hook) = 0;

    // Ends the connection; open streams fail.
    virtual void close() = 0;

    // The most response bytes any stream held at once, read or not, since
    // the last reset: a test hook for the memory bound.
    static std::size_t response_high_water();
    static void reset_response_high_water();

protected:
    friend class Http2Claim;
    // Takes a slot: within the limit, or (`forced`) whatever it is. Thread-safe.
    virtual bool take_slot(bool forced) = 0;
    // Gives back a slot that no stream used. Thread-safe.
    virtual void give_back_slot() = 0;
    virtual std::shared_ptr<Http2Session> shared_self() = 0;
    // The slot of `claim` passes to the stream made for it.
    static void hand_to_stream(Http2Claim& claim) { claim.used(); }
};

}  // namespace qv::network_proxy::upstream
