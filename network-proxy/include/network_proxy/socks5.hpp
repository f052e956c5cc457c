#pragma once
// The SOCKS5 proxy listener: CONNECT decided by the host policy and carried
// by the stream step, and, when switched on, UDP ASSOCIATE with every
// datagram inspected. Every connection first goes through the attribution
// binding.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "network_proxy/network_policy.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy {

// Serves `listener` until the io_context stops. Logs "SOCKS5 proxy listening
// on {addr}" first. Fails only at start-up ("read SOCKS5 listener local addr").
boost::asio::awaitable<Result<void>> run_socks5_with_listener(NetworkProxyState state,
                                                              boost::asio::ip::tcp::acceptor listener,
                                                              std::shared_ptr<NetworkPolicyDecider> policy_decider,
                                                              std::optional<std::string> environment_id,
                                                              bool enable_socks5_udp);

// The same for a bound, listening socket descriptor in blocking mode, which
// this call takes over (closed on failure: "convert std listener to SOCKS5
// proxy listener").
boost::asio::awaitable<Result<void>> run_socks5_with_std_listener(NetworkProxyState state, int listener_fd,
                                                                  std::shared_ptr<NetworkPolicyDecider> policy_decider,
                                                                  std::optional<std::string> environment_id,
                                                                  bool enable_socks5_udp);

}  // namespace qv::network_proxy
