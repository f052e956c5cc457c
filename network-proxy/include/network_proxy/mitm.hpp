#pragma once
// The request pipeline of intercepted connections. The inner HTTP/1.1 and
// HTTP/2 servers that serve a decrypted connection hand every request to
// handle_mitm_request and send back what it answers; it re-checks the request
// against the policy, puts brokered credentials back, applies the matching
// hook's header actions and forwards the request to the tunnel's own target.
//
// What the inner server does around it: check the framing of an HTTP/1.1
// request with check_request_framing before anything else (an answer with
// `close_connection` set ends the connection after it is sent, so an unread
// body is never taken for the next request), remove the request's hop-by-hop
// fields before the pipeline sees it and the response's after it answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "base/error.hpp"
#include "network_proxy/certs.hpp"
#include "network_proxy/http_body.hpp"
#include "network_proxy/mitm_inspect.hpp"
#include "network_proxy/runtime.hpp"
#include "network_proxy/upstream.hpp"

namespace qv::network_proxy {

// One decrypted request.
struct MitmRequest {
    // Method, target (origin, absolute or asterisk form, as received),
    // version and fields.
    boost::beast::http::request_header<> head;
    // The HTTP/2 ":authority"; absent for HTTP/1.1, whose authority is in the
    // Host field or an absolute-form target.
    std::optional<std::string> authority;
    BodyReaderPtr body;  // null: no body
    std::optional<std::uint64_t> content_length;
    // Whether the client has left (closed its connection, or reset the
    // request's stream); called from the handler's coroutine. Null: only a
    // cancellation of the handler tells.
    std::function<bool()> client_left = {};
    // The answer budget of the request's client connection (an HTTP/2
    // client's, whose connection carries many requests at once); null for
    // one request at a time.
    std::shared_ptr<ResponseWindowBudget> window_budget = {};
};

// The answer to one request.
struct MitmResponse {
    boost::beast::http::response_header<> head;
    BodyReaderPtr body;  // null: no body
    std::optional<std::uint64_t> content_length;
    bool close_connection = false;  // send this answer, then close the inner connection
};

// How the pipeline sends a request on: the connection's UpstreamClient (see
// mitm_upstream), or a stand-in.
using MitmUpstream = std::function<boost::asio::awaitable<Result<UpstreamResponse>>(UpstreamRequest)>;

// Sends through `client`.
inline MitmUpstream mitm_upstream(UpstreamClient client) {
    return [client = std::move(client)](UpstreamRequest request) { return client.serve(std::move(request)); };
}

// One per intercepted connection, shared read-only by its requests.
struct MitmRequestContext {
    MitmUpstream upstream;
    std::string host;  // the tunnel's target, normalised with normalize_host
    NetworkProxyState state;
    std::uint16_t port = 443;
    NetworkMode mode = NetworkMode::Full;  // as the tunnel was accepted; not re-read
    std::shared_ptr<const MitmState> mitm;
    // The client's socket address, written by socket_address_text; absent when
    // the connection did not come from a TCP listener.
    std::optional<std::string> client_addr;
};

// "ip:port", an IPv6 address as "[ip]:port".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The body length of an HTTP/1.1 request from its fields: none without
// Content-Length. Fails when Transfer-Encoding and Content-Length are both
// present, or the Content-Length fields are not one decimal number.
Result<std::optional<std::uint64_t>> check_request_framing(const boost::beast::http::fields& fields);

// The answer to one request; never fails. Refusals are recorded with the
// protocol "https". Checks, in order: the request framing (400, connection
// closed), no CONNECT (405), the request's host against the tunnel's (400),
// a target that has become local or private (403), the hooks (403), the
// method in limited mode (403), a target whose path does not begin with "/"
// ("*" only for OPTIONS) (400). Then the real credentials, the hook's header
// actions, the absolute https URI and Host of the tunnel's target, inspection
// and the upstream. An upstream failure answers 502 and ends nothing.
boost::asio::awaitable<MitmResponse> handle_mitm_request(MitmRequest request,
                                                         std::shared_ptr<const MitmRequestContext> context);

}  // namespace qv::network_proxy
