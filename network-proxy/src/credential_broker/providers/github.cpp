/*
 * The GitHub provider. Cloud tokens bind to a fixed set of hosts and a data-residency suffix, and
 * enterprise tokens bind to the single host named by GH_HOST. Dummies keep the real token's known
 * prefix. Request translation swaps a dummy for the real secret in "token", "bearer" or "basic"
 * Authorization values, keeping the client's spelling of the scheme.
 */
#include <algorithm>
#include <array>

#include "credential_broker/base64.hpp"
#include "credential_broker/providers/header_rules.hpp"
#include "network_proxy/credential_providers.hpp"
#include "network_proxy/policy.hpp"

namespace qv::network_proxy::providers::github {
namespace {

using namespace credential_fixed;

constexpr std::array<std::string_view, 3> FIXED_HOSTS = {GITHUB_API_HOST, GITHUB_WEB_HOST, GITHUB_UPLOADS_HOST};
constexpr std::array<std::string_view, 1> FIXED_SUFFIXES = {GITHUB_DATA_RESIDENCY_SUFFIX};

constexpr std::array<std::string_view, 2> CLOUD_SECRET_VARS = {"GH_TOKEN", "GITHUB_TOKEN"};
constexpr std::array<std::string_view, 2> ENTERPRISE_SECRET_VARS = {"GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN"};
constexpr std::array<std::string_view, 1> ENTERPRISE_CONFIG_VARS = {"GH_HOST"};

// The cloud spec reads no configuration variables, so it binds whenever it is asked. The
// enterprise spec depends on GH_HOST.
constexpr std::array<CredentialVariableSpec, 2> SPECS = {{
    {CLOUD_SECRET_VARS, {}, &github_cloud_binding},
    {ENTERPRISE_SECRET_VARS, ENTERPRISE_CONFIG_VARS, &github_enterprise_binding},
}};

std::string_view trim_ascii_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    // For example, " \tabc " gives "abc", and an all-blank value gives an empty view.
    return text.substr(first, last - first + 1);
}

std::optional<std::string> translate_basic(std::string_view scheme, std::string_view encoded, std::string_view dummy,
                                           std::string_view real) {
    const auto decoded = base64::decode(encoded);
    if (!decoded) return std::nullopt;
    // Splits at the first colon, so a user name containing ':' cannot be matched, while a password
    // may contain colons.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string_view user = std::string_view(*decoded).substr(0, colon);
    const std::string_view password = std::string_view(*decoded).substr(colon + 1);
    std::string credentials;
    // The user is checked first. When both halves equal the dummy, only the user is replaced.
    if (user == dummy) {
        credentials = std::string(real) + ":" + std::string(password);
    } else if (password == dummy) {
        credentials = std::string(user) + ":" + std::string(real);
    } else {
        return std::nullopt;
    }
    // Re-encoding uses the client's scheme spelling, for example "basic" stays lowercase.
    return std::string(scheme) + " " + base64::encode(credentials);
}

}  // namespace

std::optional<CredentialHostBinding> github_cloud_binding(const EnvironmentMap&, const std::optional<std::string>&) {
    return CredentialHostBinding::Static{FIXED_HOSTS, FIXED_SUFFIXES};
}

std::optional<CredentialHostBinding> github_enterprise_binding(const EnvironmentMap& env,
                                                               const std::optional<std::string>&) {
    // With no GH_HOST there is no enterprise binding at all.
    const auto found = env.find("GH_HOST");
    if (found == env.end()) return std::nullopt;
    std::string host = normalize_host(found->second);
    // Hosts already covered by the cloud binding, and an empty host, are refused, so one host is
    // never bound by both specs.
    if (host.empty() || std::ranges::find(FIXED_HOSTS, host) != FIXED_HOSTS.end() ||
        host.ends_with(GITHUB_DATA_RESIDENCY_SUFFIX)) {
        return std::nullopt;
    }
    return CredentialHostBinding::Exact{std::move(host)};
}

std::string dummy_value(std::string_view real) {
    std::string_view prefix = GITHUB_PERSONAL_ACCESS_PREFIX;
    // The fine-grained prefix is tested before the classic ones. Any token matching neither gets
    // the personal-access prefix.
    if (real.starts_with(GITHUB_FINE_GRAINED_PREFIX)) {
        prefix = GITHUB_FINE_GRAINED_PREFIX;
    } else {
        for (std::string_view classic : GITHUB_CLASSIC_PREFIXES) {
            if (real.starts_with(classic)) {
                prefix = classic;
                break;
            }
        }
    }
    return shaped_dummy_value(real, prefix, GITHUB_DUMMY_MIN_LEN);
}

std::optional<std::string> translate_request_header(const RequestHeaderAccess& headers, std::string_view dummy,
                                                    std::string_view real) {
    const auto value = authorization_value(headers);
    if (!value) return std::nullopt;
    // The scheme is the text before the first space. A value with no space, for example a bare
    // token, is left untranslated.
    const auto space = value->find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string_view scheme = std::string_view(*value).substr(0, space);
    const std::string_view rest = trim_ascii_blanks(std::string_view(*value).substr(space + 1));

    std::optional<std::string> result;
    if (ascii_equals_ignore_case(scheme, "token") || ascii_equals_ignore_case(scheme, "bearer")) {
        // Token and bearer need the whole trimmed credential to equal the dummy. For example,
        // "Bearer  D " with dummy D becomes "Bearer " followed by the real secret.
        if (rest != dummy) return std::nullopt;
        result = std::string(scheme) + " " + std::string(real);
    } else if (ascii_equals_ignore_case(scheme, "basic")) {
        result = translate_basic(scheme, rest, dummy, real);
    }
    // Other schemes leave `result` empty and translate nothing. A result containing control bytes
    // is also refused.
    if (!result || !is_valid_header_value(*result)) return std::nullopt;
    return result;
}

constinit const CredentialProvider PROVIDER =
    authorization_provider(SPECS, &dummy_value, &translate_request_header, CredentialProviderKind::GitHub);

}  // namespace qv::network_proxy::providers::github
