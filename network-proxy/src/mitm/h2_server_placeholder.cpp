/*
 * Serves no HTTP/2: serve_http2 fails at once with an error and leaves the stream and the handler
 * untouched.
 */
#include "mitm/inner_server.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::mitm {

boost::asio::awaitable<Result<void>> serve_http2(boost::asio::ssl::stream<ClientStream>&, InnerHandler) {
    co_return fail("MITM serve error: HTTP/2 not available");
}

}  // namespace qv::network_proxy::mitm
