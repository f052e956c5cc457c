/*
 * Builds the network part of a Seatbelt profile from proxy settings and allowed Unix socket paths.
 * proxy_policy_inputs gathers the socket paths and the loopback proxy ports into a
 * ProxyPolicyInputs. network_section then picks one of three forms and adds socket rules from
 * unix_socket_policy plus the fixed platform-service rules. unix_socket_seatbelt_params yields the
 * parameters those socket rules refer to. Both take their names from unix_socket_path_params, so
 * parameter names and rule names match.
 */
#include "sandboxing/seatbelt_network.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "sandboxing/proxy_env.hpp"
#include "sandboxing/proxy_url.hpp"

namespace qv::sandboxing {

// Appended after every network section that is not empty, whichever form network_section picks.
const std::string_view SEATBELT_NETWORK_POLICY = R"SBPL(; Only the AF_SYSTEM sockets that local platform services use.
(allow system-socket
  (require-all
    (socket-domain AF_SYSTEM)
    (socket-protocol 2)
  )
)
(allow mach-lookup
    ; where the user's directories are
    (global-name "com.apple.bsd.dirhelper")
    (global-name "com.apple.system.opendirectoryd.membership")
    ; certificate information for TLS
    (global-name "com.apple.SecurityServer")
    (global-name "com.apple.networkd")
    (global-name "com.apple.ocspd")
    (global-name "com.apple.trustd.agent")
    ; the network configuration
    (global-name "com.apple.SystemConfiguration.DNSConfiguration")
    (global-name "com.apple.SystemConfiguration.configd")
)
(allow sysctl-read
  (sysctl-name-regex #"^net.routetable")
)
)SBPL";

std::string ProxySocketAddr::to_string() const {
    if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

std::expected<ProxyPolicyInputs, std::string> proxy_policy_inputs(const CreateSeatbeltCommandArgsParams& params) {
    ProxyPolicyInputs inputs;

    std::vector<AbsolutePathBuf> extra;
    for (const AbsolutePathBuf& path : params.extra_allow_unix_sockets) {
        // Extra socket paths that cannot be normalized are dropped without a warning, unlike the
        // configured ones below.
        if (auto normalized = normalize_path_for_sandbox(path.as_bytes())) extra.push_back(std::move(*normalized));
    }
    const NetworkProxyHandle* proxy = params.network_proxy;
    if (proxy) {
        if (proxy->runtime_settings().allow_all_unix_sockets) {
            // With all sockets allowed no paths are kept, the extra ones included.
            inputs.unix_domain_socket_policy.allow_all = true;
        } else {
            for (const std::string& configured : proxy->allow_unix_sockets()) {
                if (auto normalized = normalize_path_for_sandbox(configured)) {
                    inputs.unix_domain_socket_policy.paths.push_back(std::move(*normalized));
                } else {
                    log::warn(SEATBELT_LOG_TARGET,
                              "ignoring network.allow_unix_sockets entry because it could not be normalized: {}",
                              configured);
                }
            }
            for (AbsolutePathBuf& path : extra) inputs.unix_domain_socket_policy.paths.push_back(std::move(path));
        }
    } else {
        inputs.unix_domain_socket_policy.paths = std::move(extra);
    }

    // An explicit routing override wins over the proxy's own addresses and always counts as proxy
    // configuration, even with no ports.
    if (params.proxy_routing_override) {
        inputs.ports = params.proxy_routing_override->ports;
        inputs.has_proxy_config = true;
        inputs.allow_local_binding = params.proxy_routing_override->allow_local_binding;
    } else if (proxy) {
        NetworkProxyAddrs addrs;
        // A failed per-environment reservation ends the build with its message; without an
        // environment id the proxy's listener addresses are used.
        if (params.environment_id) {
            Result<NetworkProxyAddrs> reserved = proxy->environment_proxy_addrs(*params.environment_id);
            if (!reserved) return std::unexpected(reserved.error().message());
            addrs = std::move(*reserved);
        } else {
            addrs = proxy->listener_addrs();
        }
        EnvMap env;
        proxy->apply_to_env_for_addrs(env, addrs);
        // Ports are read back from the proxy URL variables the proxy would set, and only loopback
        // ones are kept. The set removes duplicates and sorts them.
        std::set<std::uint16_t> ports;
        for (std::string_view key : PROXY_URL_ENV_KEYS) {
            const std::optional<std::string> value = proxy_url_env_value(env, key);
            if (!value) continue;
            if (auto port = loopback_proxy_port(*value)) ports.insert(*port);
        }
        inputs.ports.assign(ports.begin(), ports.end());
        inputs.has_proxy_config = has_proxy_url_env_vars(env);
        inputs.allow_local_binding = proxy->runtime_settings().allow_local_binding;
    }
    return inputs;
}

std::vector<UnixSocketPathParam> unix_socket_path_params(const ProxyPolicyInputs& inputs) {
    std::vector<UnixSocketPathParam> params;
    if (inputs.unix_domain_socket_policy.allow_all) return params;
    // Keyed by lossy text, duplicates collapse to one entry and indexes follow sorted order, so a
    // path gets the same UNIX_SOCKET_PATH_ name however the input is ordered.
    std::map<std::string, const AbsolutePathBuf*> by_text;
    for (const AbsolutePathBuf& path : inputs.unix_domain_socket_policy.paths) {
        by_text.emplace(path.to_string_lossy(), &path);
    }
    params.reserve(by_text.size());
    // params.size() is read before the push, so indexes run 0, 1, 2 in order.
    for (const auto& [text, path] : by_text) params.push_back({*path, params.size()});
    return params;
}

std::vector<SeatbeltParam> unix_socket_seatbelt_params(const ProxyPolicyInputs& inputs) {
    std::vector<SeatbeltParam> out;
    for (UnixSocketPathParam& param : unix_socket_path_params(inputs)) {
        out.push_back({fmt::format("UNIX_SOCKET_PATH_{}", param.index), std::move(param.path)});
    }
    return out;
}

std::string unix_socket_policy(const ProxyPolicyInputs& inputs) {
    if (inputs.unix_domain_socket_policy.allow_all) {
        return "(allow system-socket (socket-domain AF_UNIX))\n"
               "(allow network-bind (local unix-socket))\n"
               "(allow network-outbound (remote unix-socket))\n";
    }
    const std::vector<UnixSocketPathParam> params = unix_socket_path_params(inputs);
    // With no paths and no allow-all there are no socket rules at all, not even the AF_UNIX socket
    // allowance.
    if (params.empty()) return {};
    std::string rules = "(allow system-socket (socket-domain AF_UNIX))\n";
    for (const UnixSocketPathParam& param : params) {
        const std::string name = fmt::format("UNIX_SOCKET_PATH_{}", param.index);
        rules += fmt::format("(allow network-bind (local unix-socket (subpath (param \"{}\"))))\n", name);
        rules += fmt::format("(allow network-outbound (remote unix-socket (subpath (param \"{}\"))))\n", name);
    }
    return rules;
}

std::string network_section(const ProxyPolicyInputs& inputs, bool network_enabled, bool proxy_routing_required) {
    const bool allow_all_sockets = inputs.unix_domain_socket_policy.allow_all;
    const bool proxy_asked = inputs.has_proxy_config || proxy_routing_required;
    enum class Form { Empty, Open, Confined };
    Form form;
    // Proxy ports always confine. Allow-all sockets stay open only with the network on and no
    // proxy asked for. Otherwise, socket paths with the network off or any proxy request confine,
    // and what remains is open with the network on and empty with it off. Example: no ports, no
    // sockets, network off and no proxy give an empty section.
    if (!inputs.ports.empty()) {
        form = Form::Confined;
    } else if (allow_all_sockets) {
        form = network_enabled && !proxy_asked ? Form::Open : Form::Confined;
    } else if ((!inputs.unix_domain_socket_policy.paths.empty() && !network_enabled) || proxy_asked) {
        form = Form::Confined;
    } else {
        form = network_enabled ? Form::Open : Form::Empty;
    }

    const std::string sockets = unix_socket_policy(inputs);
    std::string section;
    switch (form) {
        case Form::Empty:
            // An empty section leaves out the socket rules and the fixed policy too.
            return section;
        case Form::Open:
            section = "(allow network-outbound)\n(allow network-inbound)\n";
            break;
        case Form::Confined:
            // Binding on any local address and loopback traffic are allowed. With proxy ports,
            // port 53 is opened as well so names still resolve.
            if (inputs.allow_local_binding) {
                section += "; allow local binding and loopback traffic\n";
                section += "(allow network-bind (local ip \"*:*\"))\n";
                section += "(allow network-inbound (local ip \"localhost:*\"))\n";
                section += "(allow network-outbound (remote ip \"localhost:*\"))\n";
                if (!inputs.ports.empty()) {
                    section += "; allow DNS lookups while application traffic remains proxy-routed\n";
                    section += "(allow network-outbound (remote ip \"*:53\"))\n";
                }
            }
            for (std::uint16_t port : inputs.ports) {
                section += fmt::format("(allow network-outbound (remote ip \"localhost:{}\"))\n", port);
            }
            break;
    }
    // Socket rules follow every non-empty form, the open one included.
    if (!sockets.empty()) {
        section += "; allow unix domain sockets for local IPC\n";
        section += sockets;
    }
    section += SEATBELT_NETWORK_POLICY;
    return section;
}

}  // namespace qv::sandboxing
