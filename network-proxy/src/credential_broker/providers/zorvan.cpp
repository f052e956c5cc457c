/*
 * Builds the credential provider table for one API key: the environment variable holding the
 * secret, the base-URL variable, the hosts the key is bound to, how a dummy key is shaped from the
 * real one and how the request's authorization header is swapped. host_binding, dummy_value and
 * translate_request_header are gathered into PROVIDER through authorization_provider.
 */
#include <algorithm>
#include <array>

#include "credential_broker/providers/header_rules.hpp"
#include "network_proxy/credential_providers.hpp"
#include "network_proxy/policy.hpp"
#include "path_uri/url_host.hpp"

namespace qv::network_proxy::providers::zorvan {
namespace {

using namespace credential_fixed;

constexpr std::array<std::string_view, 1> SECRET_VARS = {"ZORVAN_API_KEY"};
constexpr std::array<std::string_view, 1> CONFIG_VARS = {"ZORVAN_BASE_URL"};

constexpr std::array<CredentialVariableSpec, 1> SPECS = {{
    {SECRET_VARS, CONFIG_VARS, &host_binding},
}};

// The host of an https base URL without credentials, read as URLs are read
// (an IPv6 literal keeps its brackets); nullopt for anything else.
std::optional<std::string> https_base_url_host(std::string_view text) {
    auto authority = url_host::parse_special_url_authority(text);
    if (!authority || authority->scheme != "https") return std::nullopt;
    if (!authority->username.empty() || !authority->password.empty()) return std::nullopt;
    return std::move(authority->host);
}

}  // namespace

std::optional<CredentialHostBinding> host_binding(const EnvironmentMap& env,
                                                  const std::optional<std::string>& extra_host) {
    // The fixed API host always comes first. add skips exact duplicates, so an extra host or base
    // URL naming it leaves one entry. Only the base URL's host is passed through normalize_host.
    std::vector<std::string> hosts{std::string(ZORVAN_API_HOST)};
    auto add = [&](std::string host) {
        if (std::ranges::find(hosts, host) == hosts.end()) hosts.push_back(std::move(host));
    };
    if (extra_host) add(*extra_host);
    if (const auto base_url = env.find("ZORVAN_BASE_URL"); base_url != env.end()) {
        if (auto host = https_base_url_host(base_url->second)) add(normalize_host(*host));
    }
    // One host gives Exact; a base URL naming a second host gives a List of two.
    if (hosts.size() == 1) return CredentialHostBinding::Exact{std::move(hosts.front())};
    return CredentialHostBinding::List{std::move(hosts)};
}

std::string dummy_value(std::string_view real) {
    std::string_view prefix = ZORVAN_KEY_PREFIX;
    if (real.starts_with(ZORVAN_KEY_PREFIX)) {
        // A project key keeps its project word: everything up to the first
        // hyphen after the key prefix.
        const auto hyphen = real.find('-', ZORVAN_KEY_PREFIX.size());
        // For a key made of the key prefix followed by "proj-xyz", the kept prefix is the key
        // prefix plus "proj-". Without a hyphen, only the plain key prefix is kept.
        if (hyphen != std::string_view::npos) prefix = real.substr(0, hyphen + 1);
    }
    return shaped_dummy_value(real, prefix, ZORVAN_DUMMY_MIN_LEN);
}

std::optional<std::string> translate_request_header(const RequestHeaderAccess& headers, std::string_view dummy,
                                                    std::string_view real) {
    const auto value = authorization_value(headers);
    // This is a substring test, so "Bearer <dummy>" matches. A header that authorization_value
    // rejects is never translated.
    if (!value || value->find(dummy) == std::string::npos) return std::nullopt;
    return providers::request_header_value(real);
}

constinit const CredentialProvider PROVIDER =
    authorization_provider(SPECS, &dummy_value, &translate_request_header, CredentialProviderKind::Zorvan);

}  // namespace qv::network_proxy::providers::zorvan
