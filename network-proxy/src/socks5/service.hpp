#pragma once
// The per-connection service of one SOCKS5 listener.

#include <memory>
#include <optional>
#include <string>

#include "accept_loop.hpp"
#include "network_proxy/network_policy.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy {

// Builds the service that every connection of a listener runs: the
// attribution binding (a refused connection is closed unanswered), then the
// SOCKS5 server layer with `handle_socks5_tcp` over the connection's state as
// CONNECT step (60-second limit), `proxy_socks5_tcp` as stream step and, when
// `enable_socks5_udp`, the UDP relay with `inspect_socks5_udp` over the
// listener's `state`. Shared by all connections of the listener.
ConnectionService socks5_proxy_service(NetworkProxyState state, std::shared_ptr<NetworkPolicyDecider> policy_decider,
                                       std::optional<std::string> environment_id, bool enable_socks5_udp);

}  // namespace qv::network_proxy
