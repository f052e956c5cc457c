#pragma once
// The HTTP/2 server of an interception session without any I/O: one nghttp2
// server session that takes the client's bytes, gives back the bytes to
// write, and keeps each request's head and body and each response's next
// bytes. The Asio server (h2_server.cpp) drives it on the connection's strand;
// the fuzz target drives it directly.
//
// Bounds that hold whatever the client sends: at most
// H2_MAX_CONCURRENT_STREAMS streams alive at once, counting those whose
// answer is still being made after the client reset them (the rest are
// refused with REFUSED_STREAM); a header list larger than
// H2_MAX_HEADER_LIST_SIZE is answered 431 without reaching the handler, and
// trailers that take a stream's fields past it reset the stream; unread
// request bytes never exceed the connection window, since the window is only
// given back as the handler reads; one response chunk per stream; floods of
// resets, SETTINGS, PINGs and CONTINUATIONs end the session. No exception
// leaves a callback: one that throws ends the session, and failure() gives
// its text.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

struct nghttp2_session;

namespace qv::network_proxy::mitm {

inline constexpr std::uint32_t H2_MAX_CONCURRENT_STREAMS = 100;
inline constexpr std::size_t H2_MAX_HEADER_LIST_SIZE = 64 * 1024;
// What one stream, and the whole connection, may send ahead of the handler.
// The connection's window bounds what a session holds unread, however many
// streams it has. A stream may take all of it: an upload that outpaces its
// way to the origin gets credit back every half window, and with a smaller
// window the session ran dry between two of them, and its worker went to
// sleep and had to be woken, several times for every megabyte, whenever the
// client's process was on the same CPU.
inline constexpr std::int32_t H2_STREAM_WINDOW = 1024 * 1024;
inline constexpr std::int32_t H2_CONNECTION_WINDOW = 1024 * 1024;
// The response bytes held per stream while nghttp2 frames them.
inline constexpr std::size_t H2_RESPONSE_CHUNK = 16 * 1024;
// What the upstream answers of one client connection may hold beyond the
// first window (16 KiB) of each of their streams (ResponseWindowBudget): a
// few answers read at full speed at once reach their whole windows. So the
// answer bytes that one client connection makes the proxy hold, however
// many streams it opens and leaves unread, are at most a first window and
// one piece on its way to the client (H2_RESPONSE_CHUNK) for each of its
// H2_MAX_CONCURRENT_STREAMS streams, and this budget: 4.1 MiB.
inline constexpr std::size_t H2_ANSWER_WINDOW_BUDGET = 1024 * 1024;
// Streams the client may reset, or have refused, before the session ends:
// a token bucket this deep, refilled this many per second.
inline constexpr double H2_RESET_BURST = 1000;
inline constexpr double H2_RESET_RATE = 33;
// What a client may still upload on a stream whose answer has ended before
// its request did; read and dropped, then the stream is reset with NO_ERROR.
inline constexpr std::size_t H2_DISCARD_LIMIT = 256 * 1024;

struct H2Field {
    std::string name;
    std::string value;
};

// One request stream, shared by the core and whoever serves it.
struct H2Stream {
    std::int32_t id = 0;
    // The request head.
    std::string method;
    std::string scheme;
    std::optional<std::string> authority;
    std::string path;
    std::vector<H2Field> fields;  // names lower case, cookies joined
    std::optional<std::uint64_t> content_length;
    bool head_done = false;
    bool has_body = false;  // no END_STREAM on the request HEADERS
    // The request body: received bytes not yet read.
    std::string in;
    std::size_t in_offset = 0;
    bool in_end = false;  // the client ended the request
    std::vector<H2Field> trailers;
    bool abandoned = false;  // nobody reads the body: received bytes are dropped
    bool trailers_refused = false;  // its trailers passed the header list limit: reset
    // The response.
    bool responded = false;
    std::vector<std::uint8_t> out;
    std::size_t out_offset = 0;
    bool out_end = false;  // the body has ended; trailers_out follow it
    std::vector<H2Field> trailers_out;
    // Closed by either side; close_code is the HTTP/2 error code.
    bool closed = false;
    std::uint32_t close_code = 0;
    // Private to the core.
    std::size_t header_bytes = 0;
    bool oversized = false;
    std::vector<std::string> cookies;
    bool handed_over = false;

    std::size_t unread() const { return in.size() - in_offset; }
    bool wants_response_data() const { return responded && !closed && !out_end && out_offset == out.size(); }
};

// What the core tells its driver; both are called from inside receive() and
// output(), so they must not call back into the core.
struct H2Events {
    std::function<void(std::int32_t)> on_request;  // a request head is complete
    std::function<void(std::int32_t)> on_change;   // body bytes, an end, a close, room for response bytes
};

class H2Core {
public:
    explicit H2Core(H2Events events);
    ~H2Core();
    H2Core(const H2Core&) = delete;
    H2Core& operator=(const H2Core&) = delete;

    // Creates the session and queues the server's SETTINGS.
    Result<void> start();
    // Feeds the client's bytes. A fatal error fails with nghttp2's text and
    // queues GOAWAY; nothing more is read after it.
    Result<void> receive(std::span<const std::uint8_t> bytes);
    // The next bytes to write, empty when there are none; valid until the
    // next call. Fails on a fatal error.
    Result<std::span<const std::uint8_t>> output();
    // The bytes output() gave so far have been written. A stream whose
    // answer ended there while its request was still coming is done: its
    // work stops, and what the client still sends on it is read and dropped,
    // up to H2_DISCARD_LIMIT; past that the stream is reset with NO_ERROR.
    // Some clients drop a whole answer whose stream is reset while they are
    // still uploading, however long after the answer the reset comes.
    void written();
    // Neither side has anything more to say.
    bool finished() const;
    // Why the session ended badly: a fatal receive error, or the error code
    // of the GOAWAY it sent. None for a clean end.
    const std::optional<Error>& failure() const { return failure_; }
    // The failure is one of the flood limits: the client, not the
    // connection, is at fault.
    bool flooded() const { return flooded_; }
    // Sends GOAWAY with `code` and ends the session once it is written.
    void terminate(std::uint32_t code);

    std::shared_ptr<H2Stream> find(std::int32_t id) const;
    // Copies unread request bytes, giving the window back to the client.
    std::size_t read_body(H2Stream& stream, std::span<std::uint8_t> buffer);
    // Nobody will read the rest of the body: drops it, now and as it comes.
    void abandon_body(H2Stream& stream);
    // Submits the response head; with `with_body` a DATA source follows that
    // asks for bytes through push_response_data/end_response.
    Result<void> respond(H2Stream& stream, unsigned status, const std::vector<H2Field>& fields, bool with_body);
    // Hands over the next response bytes; only when wants_response_data().
    // Takes the buffer itself rather than a copy of its bytes: a stream whose
    // client does not read then holds one buffer, not two.
    void push_response_data(H2Stream& stream, std::vector<std::uint8_t>&& bytes);
    // Ends the response body, then `trailers` when there are any.
    void end_response(H2Stream& stream, std::vector<H2Field> trailers);
    void reset(H2Stream& stream, std::uint32_t code);
    // The driver is done with the stream; resets it if it is still open.
    void release(std::int32_t id);
    std::size_t live_streams() const { return streams_.size(); }
    // Request and response bytes held right now.
    std::size_t buffered_bytes() const { return buffered_; }

    // The most bytes any core held at once since the last reset: a test hook
    // for the memory bound.
    static std::size_t buffered_high_water();
    static void reset_buffered_high_water();

private:
    void add_buffered(std::ptrdiff_t delta);
    // One more stream reset by the client or refused: past the bucket, the
    // session ends with ENHANCE_YOUR_CALM.
    void count_reset();
    void close_stream(std::int32_t id, std::uint32_t code);

    friend struct H2Callbacks;
    H2Events events_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    std::optional<Error> failure_;
    // What a callback threw: the reason its session failed.
    std::optional<Error> callback_failure_;
    bool receive_failed_ = false;
    std::size_t buffered_ = 0;
    double reset_tokens_ = H2_RESET_BURST;
    std::chrono::steady_clock::time_point reset_refilled_ = std::chrono::steady_clock::now();
    bool calmed_ = false;
    bool flooded_ = false;
    // Streams whose answer ended in the output not yet written, with their
    // request still open.
    std::vector<std::int32_t> answered_early_;
    // Streams answered early whose request is still coming: the bytes read
    // and dropped of each. Bounded by the streams nghttp2 lets the client
    // keep open.
    std::map<std::int32_t, std::size_t> discarding_;
};

}  // namespace qv::network_proxy::mitm
