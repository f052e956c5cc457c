#pragma once
// The accept loop both proxy listeners share, and the adoption of a listening
// socket handed over as a descriptor.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace qv::network_proxy {

class QuietTrim;

// Serves one accepted connection to its end, on the connection's strand.
using ConnectionService = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// Takes over `listener_fd`, a bound, listening TCP socket in blocking mode:
// switched to non-blocking mode and registered with `executor`. On failure
// the descriptor is closed and the OS error returned (the caller adds its
// context).
Result<boost::asio::ip::tcp::acceptor> adopt_listener_fd(const boost::asio::any_io_executor& executor,
                                                         int listener_fd);

// Accepts connections on `listener` forever. Each connection gets a strand of
// its own, on the worker that ProxyRuntime::connection_executor names (its
// socket is made on it: close-on-exec, TCP_NODELAY), and
// `service` runs there as a detached task. An accept error that concerns
// only the connection being accepted is logged and the loop goes on at once;
// any other (descriptor or memory exhaustion, say) is logged and the loop
// pauses 1 second, so that it does not spin while the condition lasts. Log
// lines read "{label} accept failed: {error}" under `log_target`. Once no
// connection of the listener has been live for a few seconds, the memory the
// allocator holds free goes back to the system (QuietTrim). `quiet` counts the
// listener's connections for that in place of one made with the defaults
// (a test's, with its own quiet period and trim).
boost::asio::awaitable<void> run_accept_loop(boost::asio::ip::tcp::acceptor& listener, std::string_view log_target,
                                             std::string_view label, ConnectionService service,
                                             std::shared_ptr<QuietTrim> quiet = nullptr);

}  // namespace qv::network_proxy
