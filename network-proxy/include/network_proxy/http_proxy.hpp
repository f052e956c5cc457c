#pragma once
// The HTTP/1.1 proxy listener: plain requests in absolute form and CONNECT
// tunnels, every connection first through the attribution binding.
//
// One coroutine per connection, each on a strand of its own, so the listener
// scales over every thread that runs the io_context.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "network_proxy/network_policy.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy {

// Limits of the HTTP/1.1 server.
inline constexpr std::size_t HTTP_HEADER_BLOCK_LIMIT = 64 * 1024;  // bytes; 431 beyond
inline constexpr std::size_t HTTP_HEADER_FIELD_LIMIT = 100;        // fields; 431 beyond
inline constexpr std::chrono::seconds HTTP_HEAD_READ_TIMEOUT{30};
inline constexpr std::chrono::seconds HTTP_KEEP_ALIVE_IDLE_TIMEOUT{90};

// Serves `listener` until the io_context stops. Logs "HTTP proxy listening on
// {addr}" first. Fails only at start-up ("read HTTP proxy listener local addr").
boost::asio::awaitable<Result<void>> run_http_proxy_with_listener(
    NetworkProxyState state, boost::asio::ip::tcp::acceptor listener,
    std::shared_ptr<NetworkPolicyDecider> policy_decider, std::optional<std::string> environment_id);

// The same for a bound, listening socket descriptor in blocking mode, which
// this call takes over (closed on failure: "convert std listener to HTTP
// proxy listener").
boost::asio::awaitable<Result<void>> run_http_proxy_with_std_listener(
    NetworkProxyState state, int listener_fd, std::shared_ptr<NetworkPolicyDecider> policy_decider,
    std::optional<std::string> environment_id);

}  // namespace qv::network_proxy
