#pragma once
// Reading proxy URLs out of a child's environment map. Shared by the Seatbelt
// builder (which derives the ports a confined child may reach) and the proxy's
// own child-environment code.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::sandboxing {

// An environment as names to values.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// The variables through which common tools pick up a proxy, in lookup order.
inline constexpr std::array<std::string_view, 16> PROXY_URL_ENV_KEYS = {
    "HTTP_PROXY",         "HTTPS_PROXY",        "WS_PROXY",          "WSS_PROXY",
    "ALL_PROXY",          "FTP_PROXY",          "YARN_HTTP_PROXY",   "YARN_HTTPS_PROXY",
    "NPM_CONFIG_HTTP_PROXY", "NPM_CONFIG_HTTPS_PROXY", "NPM_CONFIG_PROXY", "BUNDLE_HTTP_PROXY",
    "BUNDLE_HTTPS_PROXY", "PIP_PROXY",          "DOCKER_HTTP_PROXY", "DOCKER_HTTPS_PROXY",
};

// The value under exactly `name`, else under its ASCII lower-case form.
std::optional<std::string> proxy_url_env_value(const EnvMap& env, std::string_view name);

// True when any proxy URL variable holds something other than white space.
bool has_proxy_url_env_vars(const EnvMap& env);

}  // namespace qv::sandboxing
