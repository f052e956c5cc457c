#pragma once
// Sockets of the proxy. Asio opens and accepts sockets without close-on-exec,
// and a sandboxed child that inherits a connected or listening socket has a
// way around the proxy; so every socket of the proxy is made here, with the
// flag set atomically by the call that creates the descriptor.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.hpp"

namespace qv::network_proxy {

// An unconnected TCP socket of `protocol`'s family on `executor`.
Result<boost::asio::ip::tcp::socket> open_tcp_socket(const boost::asio::any_io_executor& executor,
                                                     boost::asio::ip::tcp protocol);

// An unbound UDP socket of `protocol`'s family on `executor`.
Result<boost::asio::ip::udp::socket> open_udp_socket(const boost::asio::any_io_executor& executor,
                                                     boost::asio::ip::udp protocol);

// An unconnected unix-domain stream socket on `executor`.
Result<boost::asio::local::stream_protocol::socket> open_unix_socket(const boost::asio::any_io_executor& executor);

// A listening TCP socket bound to `endpoint` (address reuse on).
Result<boost::asio::ip::tcp::acceptor> open_tcp_listener(const boost::asio::any_io_executor& executor,
                                                         const boost::asio::ip::tcp::endpoint& endpoint,
                                                         int backlog = 1024);

// Waits for and accepts one connection (accept4 with close-on-exec), its
// socket on `executor` with TCP_NODELAY set. Transient accept errors
// (ECONNABORTED, EINTR, EPROTO) are skipped; other errors are answered.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> accept_tcp(boost::asio::ip::tcp::acceptor& acceptor,
                                                                        const boost::asio::any_io_executor& executor);
// The same for a caller that knows the listener's protocol, so that no
// accept has to ask the listener for it.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> accept_tcp(boost::asio::ip::tcp::acceptor& acceptor,
                                                                        boost::asio::ip::tcp protocol,
                                                                        const boost::asio::any_io_executor& executor);

// One pending connection accepted without waiting, as accept_tcp does it;
// nothing when none is pending.
Result<std::optional<boost::asio::ip::tcp::socket>> try_accept_tcp(boost::asio::ip::tcp::acceptor& acceptor,
                                                                   boost::asio::ip::tcp protocol,
                                                                   const boost::asio::any_io_executor& executor);

// An Asio error as the project's error: an errno-based I/O error for system
// errors, a plain error with Asio's text otherwise.
Error error_from_asio(const boost::system::error_code& ec);

// Sets TCP_NODELAY.
Result<void> set_nodelay(boost::asio::ip::tcp::socket& socket);

// Whether the peer of a connected TCP socket has ended its side (or reset
// the connection), as far as the socket shows without reading from it.
// Never blocks.
bool peer_has_closed(boost::asio::ip::tcp::socket& socket);

}  // namespace qv::network_proxy
