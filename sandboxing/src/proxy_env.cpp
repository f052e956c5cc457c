/*
 * Looks proxy URL variables up in an environment map, trying the exact name first and then its
 * ASCII lower-case form.
 */
#include "sandboxing/proxy_env.hpp"

#include "base/utf8.hpp"

namespace qv::sandboxing {

std::optional<std::string> proxy_url_env_value(const EnvMap& env, std::string_view name) {
    // An exact match wins: with both HTTP_PROXY and http_proxy set, the upper-case value is
    // returned.
    if (auto it = env.find(name); it != env.end()) return it->second;
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (auto it = env.find(lower); it != env.end()) return it->second;
    return std::nullopt;
}

bool has_proxy_url_env_vars(const EnvMap& env) {
    for (std::string_view key : PROXY_URL_ENV_KEYS) {
        const std::optional<std::string> value = proxy_url_env_value(env, key);
        // A value holding only white space counts as unset.
        if (value && !utf8::trim(*value).empty()) return true;
    }
    return false;
}

}  // namespace qv::sandboxing
