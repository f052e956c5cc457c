#pragma once
// The argument record of the Seatbelt builder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "sandboxing/network_proxy_handle.hpp"

namespace qv::protocol {
class FileSystemSandboxPolicy;
}

namespace qv::sandboxing {

// Proxy ports and the loopback switch given by a caller that routes the child
// itself, instead of asking a proxy handle.
struct ProxyRoutingOverride {
    std::vector<std::uint16_t> ports;  // in the caller's order, repeats kept
    bool allow_local_binding = false;
};

struct CreateSeatbeltCommandArgsParams {
    // Program and arguments run inside the sandbox, appended after "--" unchanged.
    std::vector<std::string> command;
    // The file-system policy to render; must be set.
    const protocol::FileSystemSandboxPolicy* file_system_sandbox_policy = nullptr;
    // Working directory against which the policy's special paths and globs resolve.
    std::string cwd;
    // Unix sockets allowed in addition to the proxy's.
    std::vector<AbsolutePathBuf> extra_allow_unix_sockets;
    // Ports and loopback switch that take the place of the handle's.
    const ProxyRoutingOverride* proxy_routing_override = nullptr;
    // Environment whose proxy listeners the child uses.
    std::optional<std::string> environment_id;
    // The proxy the child is confined to.
    const NetworkProxyHandle* network_proxy = nullptr;
    // Network access allowed by the policy or the command line.
    bool network_enabled = false;
    // Network only through the proxy rules, even when nothing else asks for them.
    bool proxy_routing_required = false;
};

}  // namespace qv::sandboxing
