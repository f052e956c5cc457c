#pragma once
// One HTTP/1.1 exchange on a connection: the request head and body written
// with bounded buffers, the response head parsed, and the response body
// handed back as a reader that owns the connection.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "network_proxy/upstream.hpp"
#include "upstream/transport.hpp"

namespace qv::network_proxy::upstream {

struct Http1Connection {
    explicit Http1Connection(TransportPtr transport) : transport(std::move(transport)) {}
    TransportPtr transport;
    boost::beast::flat_buffer buffer{64 * 1024};  // bytes read past the last message
};

// Takes the connection back when a response ended cleanly and both sides
// allow another request on it.
using Http1Release = std::function<void(std::unique_ptr<Http1Connection>)>;

// Sends `request` (its head final: target form, Host and proxy fields already
// set; framing fields are set here from the body) and answers the response.
// The body is sent by a task of its own on the caller's executor (a strand,
// or a context of one thread) while the response is read: a final answer
// that comes first stops the body, and the connection is not reused. The
// exchange returns (or throws) only once that task has ended, cancelled or
// not, and uses `request` only until then. On a failure `note.fate` tells
// what became of the request: not processed when its head could not be
// written whole, maybe processed when the connection failed or ended after
// that, before any byte of an answer came (an interim answer is not one).
boost::asio::awaitable<Result<UpstreamResponse>> http1_exchange(std::unique_ptr<Http1Connection> connection,
                                                                UpstreamRequest& request, Http1Release release,
                                                                ExchangeNote& note);

}  // namespace qv::network_proxy::upstream
