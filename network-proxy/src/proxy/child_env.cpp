// The environment of a child process that is to use the proxy's listeners.

#include <algorithm>

#include "base/utf8.hpp"
#include "network_proxy/ip_address.hpp"
#include "network_proxy/proxy.hpp"

namespace qv::network_proxy {

namespace {

constexpr std::string_view GIT_SSH_COMMAND_KEY = "GIT_SSH_COMMAND";
constexpr std::string_view ATTRIBUTION_KEY = "LUMEX_NETWORK_PROXY_ATTRIBUTION";

bool made_by_ssh_rule(std::string_view value) {
    // Any address between the prefix and suffix matches, so a command this rule wrote for another
    // address is recognized and rewritten.
    return value.size() >= GIT_SSH_COMMAND_PREFIX.size() && value.starts_with(GIT_SSH_COMMAND_PREFIX) &&
           value.ends_with(GIT_SSH_COMMAND_SUFFIX);
}

// A command of the caller's own (a key file, another proxy) wins; an absent
// one, or one this rule made for an earlier address, is replaced.
void apply_ssh_rule(EnvMap& env, const ProxySocketAddr& socks_addr) {
    if (auto it = env.find(GIT_SSH_COMMAND_KEY); it != env.end() && !made_by_ssh_rule(it->second)) return;
    env.insert_or_assign(std::string(GIT_SSH_COMMAND_KEY),
                         std::string(GIT_SSH_COMMAND_PREFIX) + socks_addr.to_string() +
                             std::string(GIT_SSH_COMMAND_SUFFIX));
}

// A caller's own CA file stays unless it is empty, already the bundle, or a
// value that the bundle itself accounts for.
void apply_ca_rule(EnvMap& env, const ManagedMitmCaTrustBundle& bundle) {
    const std::string ca_path = utf8::to_lossy(bundle.bundle_path);
    for (std::string_view key : CA_BUNDLE_KEYS) {
        // The caller's value is kept only when it is non-empty, differs from the bundle path, and
        // is not the value the bundle recorded for this key; a recorded match falls through and is
        // replaced.
        if (auto it = env.find(key); it != env.end() && !it->second.empty() && it->second != ca_path) {
            const auto recorded = bundle.env_values.find(std::string(key));
            if (recorded == bundle.env_values.end() || recorded->second != it->second) continue;
        }
        env.insert_or_assign(std::string(key), ca_path);
    }
}

bool is_loopback(std::string_view ip) {
    const auto address = parse_ip_literal(ip);
    if (!address) return false;
    if (address->is_v4()) return address->v4_octets()[0] == 127;
    const auto& octets = address->octets();
    // Checks the 16 bytes against ::1: the first fifteen zero and the last one.
    return std::all_of(octets.begin(), octets.end() - 1, [](std::uint8_t b) { return b == 0; }) && octets[15] == 1;
}

}  // namespace

void set_env_keys(EnvMap& env, std::span<const std::string_view> keys, std::string_view value) {
    // Overwrites any value already present under each key.
    for (std::string_view key : keys) env.insert_or_assign(std::string(key), std::string(value));
}

PreparedChildEnvironment NetworkProxy::prepare_for_addrs(EnvMap env, const NetworkProxyAddrs& addrs) const {
    // Read once under the settings lock, so every key below comes from one snapshot even if the
    // settings change meanwhile.
    const NetworkProxyRuntimeSettings settings = full_runtime_settings();
    // Without a SOCKS address for this environment, the proxy's own SOCKS listener is used.
    const ProxySocketAddr& socks_addr = addrs.socks ? *addrs.socks : socks_addr_;
    const std::string http_url = "http://" + addrs.http.to_string();
    const std::string socks_url = "socks5h://" + socks_addr.to_string();

    env.insert_or_assign("LUMEX_NETWORK_PROXY_ACTIVE", "1");
    env.insert_or_assign("LUMEX_NETWORK_ALLOW_LOCAL_BINDING", settings.allow_local_binding ? "1" : "0");
    set_env_keys(env, PROXY_URL_KEYS, http_url);
    set_env_keys(env, WEBSOCKET_PROXY_KEYS, http_url);
    // Set even when empty, so that a no-proxy list of the caller cannot send
    // traffic around the proxy.
    set_env_keys(env, NO_PROXY_KEYS, settings.allow_local_binding ? LOCAL_NO_PROXY_VALUE : "");
    env.insert_or_assign("ELECTRON_GET_USE_PROXY", "true");
    env.insert_or_assign("NODE_USE_ENV_PROXY", "1");
    // Without SOCKS, the all-proxy and FTP keys point at the HTTP listener instead, and
    // GIT_SSH_COMMAND stays as the caller had it.
    if (socks_enabled_) {
        set_env_keys(env, ALL_PROXY_KEYS, socks_url);
        set_env_keys(env, FTP_PROXY_KEYS, socks_url);
        apply_ssh_rule(env, socks_addr);
    } else {
        set_env_keys(env, ALL_PROXY_KEYS, http_url);
        set_env_keys(env, FTP_PROXY_KEYS, http_url);
    }
    if (settings.ca_trust_bundle) apply_ca_rule(env, *settings.ca_trust_bundle);

    // Credential virtualization works on an EnvironmentMap, so the map is copied into one and back
    // after it runs.
    EnvironmentMap brokered(env.begin(), env.end());
    state_.virtualize_child_credentials(brokered);
    env = EnvMap(brokered.begin(), brokered.end());

    if (execution_scope_) {
        env.insert_or_assign(std::string(ATTRIBUTION_KEY), execution_scope_->attribution_token);
    } else if (auto it = env.find(ATTRIBUTION_KEY); it != env.end()) {
        env.erase(it);
    }

    std::vector<std::uint16_t> ports;
    // Only loopback listeners are listed; sorting and unique leave one entry when both share a
    // port, e.g. [8080, 8080] becomes [8080].
    if (is_loopback(addrs.http.ip)) ports.push_back(addrs.http.port);
    if (socks_enabled_ && is_loopback(socks_addr.ip)) ports.push_back(socks_addr.port);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return {std::move(ports), settings.allow_local_binding, std::move(env)};
}

void NetworkProxy::apply_to_env_for_addrs(EnvMap& env, const NetworkProxyAddrs& addrs) const {
    // Keeps only the environment, dropping the port list and the local-binding flag.
    env = prepare_for_addrs(std::move(env), addrs).env;
}

}  // namespace qv::network_proxy
