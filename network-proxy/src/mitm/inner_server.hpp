#pragma once
// The inner HTTP servers of an interception session: each serves one
// decrypted connection and hands every request to the session's handler.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.hpp"
#include "mitm/session.hpp"
#include "network_proxy/mitm.hpp"

namespace qv::network_proxy::mitm {

// What the inner servers hand each request to, and send back.
using InnerHandler = std::function<boost::asio::awaitable<MitmResponse>(MitmRequest)>;

// Serves HTTP/1.1 on an established decrypted stream until the connection ends.
boost::asio::awaitable<Result<void>> serve_http1(boost::asio::ssl::stream<ClientStream>& stream, InnerHandler handler);

// Serves HTTP/2 (the client preface first) on an established decrypted
// stream until the connection ends; one coroutine per stream.
boost::asio::awaitable<Result<void>> serve_http2(boost::asio::ssl::stream<ClientStream>& stream, InnerHandler handler);

}  // namespace qv::network_proxy::mitm
