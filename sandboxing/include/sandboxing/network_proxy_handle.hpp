#pragma once
// What the Seatbelt builder needs of a running network proxy. The proxy
// library implements this for its handle; the builder only reads through it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sandboxing/proxy_env.hpp"

namespace qv::sandboxing {

// A listener's socket address. `ip` is the address without brackets.
struct ProxySocketAddr {
    std::string ip;
    std::uint16_t port = 0;

    // "ip:port", or "[ip]:port" for IPv6.
    std::string to_string() const;
    bool operator==(const ProxySocketAddr&) const = default;
};

// The listeners a child is pointed at: HTTP always, SOCKS5 when enabled.
struct NetworkProxyAddrs {
    ProxySocketAddr http;
    std::optional<ProxySocketAddr> socks;

    bool operator==(const NetworkProxyAddrs&) const = default;
};

// The switches of the proxy's runtime settings that shape a profile.
struct NetworkProxyRuntimeSettings {
    bool allow_local_binding = false;     // local binding and loopback traffic allowed
    bool allow_all_unix_sockets = false;  // every unix socket allowed
};

// Thread-safety: implementations are shared handles; every operation may be
// called from any thread and takes the handle's own locks briefly.
class NetworkProxyHandle {
public:
    virtual ~NetworkProxyHandle() = default;

    // A copy of the current runtime settings. Never fails.
    virtual NetworkProxyRuntimeSettings runtime_settings() const = 0;

    // The unix socket paths the settings allow, as configured, in order.
    virtual std::vector<std::string> allow_unix_sockets() const = 0;

    // The handle's own listeners, used when no environment is named.
    virtual NetworkProxyAddrs listener_addrs() const = 0;

    // The listeners of one environment, reserved and started on first use.
    // Errors carry their cause chain; callers show message() only.
    virtual Result<NetworkProxyAddrs> environment_proxy_addrs(std::string_view environment_id) const = 0;

    // Fills `env` with the proxy environment a child gets for `addrs` (proxy
    // URLs among others). Never fails.
    virtual void apply_to_env_for_addrs(EnvMap& env, const NetworkProxyAddrs& addrs) const = 0;
};

}  // namespace qv::sandboxing
