#pragma once
// The network section of a Seatbelt profile and its unix-socket parameters.
// The section is empty (no network), open, or confined to a proxy's loopback
// ports; every non-empty form also allows the permitted unix sockets and the
// platform services that networking needs.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "sandboxing/seatbelt_access.hpp"
#include "sandboxing/seatbelt_params.hpp"

namespace qv::sandboxing {

// Log target of the builder's events.
inline constexpr std::string_view SEATBELT_LOG_TARGET = "lumex_sandboxing::seatbelt";

// Which unix sockets the child may bind and reach.
struct UnixDomainSocketPolicy {
    bool allow_all = false;              // every unix socket
    std::vector<AbsolutePathBuf> paths;  // otherwise these (normalised, in order, repeats possible)
};

struct ProxyPolicyInputs {
    std::vector<std::uint16_t> ports;  // proxy ports reachable on loopback
    UnixDomainSocketPolicy unix_domain_socket_policy;
    bool has_proxy_config = false;     // the child's environment names a proxy
    bool allow_local_binding = false;  // any local bind and loopback traffic
};

struct UnixSocketPathParam {
    AbsolutePathBuf path;
    std::size_t index = 0;  // parameter UNIX_SOCKET_PATH_<index>
};

// Gathers ports, switches and sockets from the override or the proxy handle.
// Fails only when the handle cannot give an environment's addresses; the
// message is that error's outermost text.
std::expected<ProxyPolicyInputs, std::string> proxy_policy_inputs(const CreateSeatbeltCommandArgsParams& params);

// The unix-socket rules, possibly empty.
std::string unix_socket_policy(const ProxyPolicyInputs& inputs);

// One parameter per distinct socket path, numbered in byte order of the paths.
std::vector<UnixSocketPathParam> unix_socket_path_params(const ProxyPolicyInputs& inputs);

// The parameters as "-D" pairs, in index order.
std::vector<SeatbeltParam> unix_socket_seatbelt_params(const ProxyPolicyInputs& inputs);

// The network section in the form the inputs call for.
std::string network_section(const ProxyPolicyInputs& inputs, bool network_enabled, bool proxy_routing_required);

// The fixed platform-services text appended to every non-empty section.
extern const std::string_view SEATBELT_NETWORK_POLICY;

}  // namespace qv::sandboxing
