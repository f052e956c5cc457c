#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "credential_broker/providers/header_rules.hpp"
#include "network_proxy/credential_providers.hpp"
#include "network_proxy/policy.hpp"

namespace qv::network_proxy::providers::zorvan {
namespace {

using namespace credential_fixed;

constexpr std::array<std::string_view, 1> SECRET_VARS = {"ZORVAN_API_KEY"};
constexpr std::array<std::string_view, 1> CONFIG_VARS = {"ZORVAN_BASE_URL"};

constexpr std::array<CredentialVariableSpec, 1> SPECS = {{
    {SECRET_VARS, CONFIG_VARS, &host_binding},
}};

bool is_c0_control_or_space(char ch) { return static_cast<unsigned char>(ch) <= 0x20; }

// Code points that may not appear in a domain name of an https URL.
bool is_forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F || c >= 0x80) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// A browser takes a port of decimal digits whose value fits in 16 bits
// (leading zeros allowed) or an empty one. The authority is cut from the text
// itself: the parser stops early at a port of other characters and would let
// it through as an empty one.
bool valid_authority(std::string_view text, const boost::urls::url_view& url) {
    const auto start = url.scheme().size() + 3;  // "https://"
    if (text.size() < start || text.substr(start - 3, 3) != "://") return false;
    std::string_view authority = text.substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority != url.encoded_authority()) return false;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::string_view host = url.encoded_host();
    if (!authority.starts_with(host)) return false;
    std::string_view port = authority.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':') return false;
    port.remove_prefix(1);
    if (!std::ranges::all_of(port, [](char ch) { return ch >= '0' && ch <= '9'; })) return false;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    return port.size() < 5 || (port.size() == 5 && port <= "65535");
}

// The host of an https base URL without credentials, as written in the URL
// (an IPv6 literal keeps its brackets); nullopt for anything else. Input is
// prepared the way browsers do: C0 controls and spaces at the ends dropped,
// tabs and line breaks anywhere removed. Hosts outside ASCII are refused
// rather than guessed at.
std::optional<std::string> https_base_url_host(std::string_view text) {
    while (!text.empty() && is_c0_control_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_control_or_space(text.back())) text.remove_suffix(1);
    std::string cleaned;
    for (char ch : text) {
        if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
    }
    auto parsed = boost::urls::parse_absolute_uri(cleaned);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    if (url.scheme_id() != boost::urls::scheme::https) return std::nullopt;
    if (!url.has_authority()) return std::nullopt;
    if (!url.encoded_user().empty() || !url.encoded_password().empty()) return std::nullopt;
    if (!valid_authority(cleaned, url)) return std::nullopt;
    switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
        return std::string(url.encoded_host());
    case boost::urls::host_type::name: {
        std::string host = url.host();
        if (host.empty() ||
            std::ranges::any_of(host, [](char ch) { return is_forbidden_domain_byte(static_cast<unsigned char>(ch)); })) {
            return std::nullopt;
        }
        return host;
    }
    default:
        return std::nullopt;
    }
}

}  // namespace

std::optional<CredentialHostBinding> host_binding(const EnvironmentMap& env,
                                                  const std::optional<std::string>& extra_host) {
    std::vector<std::string> hosts{std::string(ZORVAN_API_HOST)};
    auto add = [&](std::string host) {
        if (std::ranges::find(hosts, host) == hosts.end()) hosts.push_back(std::move(host));
    };
    if (extra_host) add(*extra_host);
    if (const auto base_url = env.find("ZORVAN_BASE_URL"); base_url != env.end()) {
        if (auto host = https_base_url_host(base_url->second)) add(normalize_host(*host));
    }
    if (hosts.size() == 1) return CredentialHostBinding::Exact{std::move(hosts.front())};
    return CredentialHostBinding::List{std::move(hosts)};
}

std::string dummy_value(std::string_view real) {
    std::string_view prefix = ZORVAN_KEY_PREFIX;
    if (real.starts_with(ZORVAN_KEY_PREFIX)) {
        // A project key keeps its project word: everything up to the first
        // hyphen after the key prefix.
        const auto hyphen = real.find('-', ZORVAN_KEY_PREFIX.size());
        if (hyphen != std::string_view::npos) prefix = real.substr(0, hyphen + 1);
    }
    return shaped_dummy_value(real, prefix, ZORVAN_DUMMY_MIN_LEN);
}

std::optional<std::string> translate_request_header(const RequestHeaderAccess& headers, std::string_view dummy,
                                                    std::string_view real) {
    const auto value = authorization_value(headers);
    if (!value || value->find(dummy) == std::string::npos) return std::nullopt;
    return providers::request_header_value(real);
}

constinit const CredentialProvider PROVIDER =
    authorization_provider(SPECS, &dummy_value, &translate_request_header, CredentialProviderKind::Zorvan);

}  // namespace qv::network_proxy::providers::zorvan
