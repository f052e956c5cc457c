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
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "network_proxy/upstream.hpp"
#include "upstream/transport.hpp"

namespace qv::network_proxy::upstream {

class Http2Session {
public:
    virtual ~Http2Session() = default;

    // Starts the session on a strand of `executor`'s context over `transport`
    // (on which ALPN chose "h2").
    static Result<std::shared_ptr<Http2Session>> start(TransportPtr transport, const boost::asio::any_io_executor& executor);

    // Sends one request (absolute target; its authority and scheme become the
    // pseudo-headers) and answers the response head. The stream takes the
    // request's body; the rest of `request` is used only until this returns.
    // `note.answer_began` and `note.body_sent` are called on the session's
    // strand. On a failure before the answer began (an interim answer does
    // not count), `note.fate` tells what became of the
    // request: not processed when its HEADERS never went out, when the
    // origin refused the stream (REFUSED_STREAM), or when a GOAWAY left it
    // out (a last stream id below it); maybe processed when the connection
    // ended otherwise. May be called from any coroutine on any thread.
    virtual boost::asio::awaitable<Result<UpstreamResponse>> submit(UpstreamRequest& request, ExchangeNote& note) = 0;

    // True while the connection takes new streams and has not been idle for
    // the idle time limit. Thread-safe.
    virtual bool usable(std::chrono::steady_clock::time_point now) const = 0;

    // True while the connection carries as many streams as the origin takes
    // at once: a request sent on it would wait for one of them to end, and
    // a stream whose reader stalls may never end. Thread-safe.
    virtual bool full() const = 0;

    // Ends the connection; open streams fail.
    virtual void close() = 0;

    // The most response bytes any stream held at once, read or not, since
    // the last reset: a test hook for the memory bound.
    static std::size_t response_high_water();
    static void reset_response_high_water();
};

}  // namespace qv::network_proxy::upstream
