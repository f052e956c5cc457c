#pragma once
// The stream step of the SOCKS5 listener: carries an allowed CONNECT's bytes
// once the success reply is out, by the form the CONNECT step chose.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "network_proxy/runtime.hpp"
#include "socks5/policy.hpp"

namespace qv::network_proxy {

// What the listener knows of the client connection besides its socket.
struct Socks5StreamContext {
    NetworkProxyState state;                                // the connection's, from the attribution binding
    std::optional<boost::asio::ip::tcp::endpoint> client;  // the client's address, for the session's records
};

// Serves one allowed CONNECT to its end, owning the client connection:
// - Direct: pipes the client and the dialled target.
// - Mitm: runs the interception session on the client connection.
// - MitmDetectTls: peeks at the client's first bytes; TLS goes to the
//   interception session, anything else to a plain dial of the target as the
//   client sent it (never through an upstream proxy) and a pipe that delivers
//   the peeked bytes first. A client silent through the peek's first read
//   has the target dialled then; a hello that comes before the target speaks
//   still goes to the session, and the dial is dropped.
// The session's result comes back unchanged; a failed plain dial fails with
// the connector's error; a pipe fails only on an error that is not a normal
// end (reset, broken pipe and the like are), under "(proxy) I/O stream
// forwarder". Writes no SOCKS5 reply.
boost::asio::awaitable<Result<void>> proxy_socks5_tcp(boost::asio::ip::tcp::socket client,
                                                      Socks5TcpConnection connection, Socks5StreamContext context);

// The target of `connection` as log lines write it: host:port as the client
// named it (an IPv6 address in brackets), or the address a Direct stream was
// dialled at.
std::string socks5_target_text(const Socks5TcpConnection& connection);

}  // namespace qv::network_proxy
