// Upstream proxies from the proxy process's own environment.

#include <cstdlib>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "network_proxy/target_host.hpp"
#include "network_proxy/upstream.hpp"

namespace qv::network_proxy {

std::optional<ProxyAddress> read_proxy_env(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        const char* raw = std::getenv(std::string(name).c_str());
        if (raw == nullptr || !utf8::is_valid(raw)) continue;
        std::string_view value = utf8::trim(raw);
        if (value.empty()) continue;
        auto address = parse_proxy_address(value);
        if (!address) {
            log::warn(UPSTREAM_LOG_TARGET, "ignoring {}: invalid proxy address ({})", name, address.error().message());
            continue;
        }
        if (address->scheme && *address->scheme != "http" && *address->scheme != "https") {
            log::warn(UPSTREAM_LOG_TARGET, "ignoring {}: non-http proxy protocol", name);
            continue;
        }
        return std::move(*address);
    }
    return std::nullopt;
}

// Reads the environment afresh on every call.
ProxyConfig ProxyConfig::from_env() {
    ProxyConfig config;
    config.http = read_proxy_env({"HTTP_PROXY", "http_proxy"});
    config.https = read_proxy_env({"HTTPS_PROXY", "https_proxy"});
    config.all = read_proxy_env({"ALL_PROXY", "all_proxy"});
    return config;
}

// A secure request prefers the HTTPS proxy; any request then falls back to the HTTP proxy, and
// then to ALL_PROXY.
std::optional<ProxyAddress> ProxyConfig::proxy_for_protocol(bool secure) const {
    if (secure && https) return https;
    if (http) return http;
    return all;
}

// A non-public target never goes through a proxy; any other target is treated as secure, on the
// environment read anew.
std::optional<ProxyAddress> proxy_for_connect(std::string_view host) {
    if (is_non_public_target(host)) return std::nullopt;
    return ProxyConfig::from_env().proxy_for_protocol(true);
}

}  // namespace qv::network_proxy
