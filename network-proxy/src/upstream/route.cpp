/*
 * Parses an absolute request target into a lowercased scheme, host and port, picks the upstream
 * proxy or the direct route for it, rewrites the target into origin form, and rejects heads that
 * carry CR, LF or NUL. derive_target and origin_form both split the target with
 * split_after_authority, so they agree on where the authority ends: at the first '/', '?' or '#'
 * after "://". choose_route takes what derive_target answered, and an absent target means a
 * request that was not in absolute form.
 */
#include "upstream/route.hpp"

#include <boost/url/parse.hpp>

#include "network_proxy/target_host.hpp"

// GCC 12 reports a false overlap in std::string's inlined copy (PR105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace qv::network_proxy::upstream {
namespace {

// Expects the scheme already lowercased by derive_target; "ws" and every unknown scheme fall
// through to 80.
std::uint16_t scheme_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "socks5" || scheme == "socks5h") return 1080;
    return 80;
}

// The view's length of 3 puts NUL into the set; a plain literal would stop the set at its
// terminator and hold only CR and LF.
bool forbidden(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// An absolute target split after its authority: "scheme://authority" and the
// path, query and fragment as they came. None without "://".
std::optional<std::pair<std::string_view, std::string_view>> split_after_authority(std::string_view target) {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    const auto rest = target.find_first_of("/?#", scheme_end + 3);
    // No path, query or fragment: the whole target is the authority part and the rest is empty.
    if (rest == std::string_view::npos) return std::pair{target, std::string_view{}};
    return std::pair{target.substr(0, rest), target.substr(rest)};
}

}  // namespace

std::optional<Target> derive_target(std::string_view request_target) {
    // Only the scheme and the authority are read: the path and query go on
    // as they came, whatever characters they hold.
    const auto split = split_after_authority(request_target);
    if (!split) return std::nullopt;
    auto url = boost::urls::parse_uri(split->first);
    if (!url || !url->has_authority()) return std::nullopt;
    Target target;
    for (char c : url->scheme()) target.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view host = url->encoded_host();
    // Brackets of an IPv6 literal are dropped: "[::1]" becomes "::1"; a host of "[]" ends up empty
    // and is refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    for (char c : host) target.host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (url->has_port() && !url->port().empty()) {
        std::string_view digits = url->port();
        unsigned value = 0;
        // More than five digits are refused before the loop, so the value stays at most 99999 and
        // cannot overflow; "70000" then fails the 65535 check.
        if (digits.size() > 5) return std::nullopt;
        for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
        target.port = static_cast<std::uint16_t>(value);
    } else {
        target.port = scheme_port(target.scheme);
    }
    return target;
}

std::optional<ProxyAddress> choose_route(const ProxyConfig& config, const std::optional<Target>& target) {
    // No target (not in absolute form): the `http` proxy when one is set, else `all`, which may
    // itself be none.
    if (!target) return config.http ? config.http : config.all;
    if (is_non_public_target(target->host)) return std::nullopt;
    return config.proxy_for_protocol(target->tls());
}

std::string target_log_text(const std::optional<Target>& target) {
    return target ? target->authority() : std::string("<unknown>");
}

std::string origin_form(std::string_view request_target) {
    const auto split = split_after_authority(request_target);
    if (!split) return std::string(request_target);
    std::string_view rest = split->second.substr(0, split->second.find('#'));
    if (rest.empty() || rest.front() == '?') return "/" + std::string(rest);
    return std::string(rest);
}

bool has_forbidden_bytes(const boost::beast::http::request_header<>& head) {
    if (forbidden(head.target()) || forbidden(head.method_string())) return true;
    for (const auto& field : head) {
        if (forbidden(field.name_string()) || forbidden(field.value())) return true;
    }
    return false;
}

}  // namespace qv::network_proxy::upstream
