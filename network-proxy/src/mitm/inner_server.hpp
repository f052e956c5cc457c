#pragma once
// The HTTP servers that run inside an intercepted connection, on the
// decrypted stream: HTTP/1.1 (serve_http1) and HTTP/2 (serve_http2), chosen by
// the session from the protocol the TLS handshake agreed on. Both hand every
// request to the session's handler and write back what it answers; the
// handler applies the request and response filters and the pipeline.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.hpp"
#include "mitm/session.hpp"
#include "network_proxy/mitm.hpp"

namespace qv::network_proxy::mitm {

// What the inner servers hand each request to, and send back.
using InnerHandler = std::function<boost::asio::awaitable<MitmResponse>(MitmRequest)>;

// Serves HTTP/1.1 on an established decrypted stream until the connection
// ends: one request at a time, keep-alive, bodies streamed both ways.
// Success when the client ended the connection between requests (or a
// response asked for the connection to close); an I/O failure in the middle
// of a request or a malformed request (answered 400 first) is an error.
boost::asio::awaitable<Result<void>> serve_http1(boost::asio::ssl::stream<ClientStream>& stream, InnerHandler handler);

// Serves HTTP/2 (the client preface first) on an established decrypted
// stream until the connection ends; one coroutine per stream.
boost::asio::awaitable<Result<void>> serve_http2(boost::asio::ssl::stream<ClientStream>& stream, InnerHandler handler);

}  // namespace qv::network_proxy::mitm
