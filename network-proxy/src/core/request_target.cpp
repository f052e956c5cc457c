/*
 * Parses and checks the request targets and framing fields that an HTTP proxy receives.
 * parse_absolute_form and parse_connect_target turn a target into scheme, authority, port and
 * remaining path, filling in a default port when none is given. validate_absolute_form_host_header
 * compares a Host header against that parsed target. The second namespace holds lighter helpers
 * that split a target into path and query, decode form bodies and derive a body length from
 * Content-Length fields.
 */
#include "network_proxy/request_target.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "network_proxy/ip_address.hpp"
#include "path_uri/url_host.hpp"

namespace qv::network_proxy::http_proxy {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved / sub-delims of a registered name; "%" is checked apart.
bool is_reg_name_char(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

// Every '%' must be followed by two hex digits, so "a%4" and "a%zz" fail. Empty text also fails.
bool is_reg_name(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 2;
        } else if (!is_reg_name_char(text[i])) {
            return false;
        }
    }
    return true;
}

// Accepts one to five decimal digits up to 65535, so a sign, a space or an empty port is refused.
// The length cap keeps value from overflowing.
Result<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return fail("invalid port");
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return fail("invalid port");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return fail("invalid port");
    return static_cast<std::uint16_t>(value);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Names compare case-insensitively, with one leading dot ignored on either side, so "Example.COM"
// equals ".example.com".
bool names_equal(std::string_view a, std::string_view b) {
    if (a.starts_with('.')) a.remove_prefix(1);
    if (b.starts_with('.')) b.remove_prefix(1);
    return ascii_lower(a) == ascii_lower(b);
}

}  // namespace

// IPv6 hosts are stored without brackets and get them back only when written into a URI or a
// host:port string.
std::string Authority::host_for_uri() const { return kind == HostKind::Ipv6 ? "[" + host + "]" : host; }

std::string RequestTarget::host_port() const { return fmt::format("{}:{}", authority.host_for_uri(), port); }

// Scheme matching ignores case. An unknown scheme gives nullopt here, while
// default_port_for_scheme falls back to 80 for it.
std::optional<std::uint16_t> known_default_port(std::string_view scheme) {
    const std::string lower = ascii_lower(scheme);
    if (lower == "http" || lower == "ws") return 80;
    if (lower == "https" || lower == "wss") return 443;
    if (lower == "socks5" || lower == "socks5h") return 1080;
    return std::nullopt;
}

std::uint16_t default_port_for_scheme(std::string_view scheme) { return known_default_port(scheme).value_or(80); }

Result<Authority> parse_authority(std::string_view text) {
    // Any '@' is refused outright, so user information never reaches the host parse.
    if (text.find('@') != std::string_view::npos) return fail("user information in authority");
    Authority authority;
    std::string_view host;
    std::string_view after;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return fail("unclosed IPv6 literal");
        host = text.substr(1, close - 1);
        const auto ip = parse_ip_literal(host);
        if (!ip || !ip->is_v6()) return fail("invalid IPv6 literal");
        authority.kind = HostKind::Ipv6;
        after = text.substr(close + 1);
        // After ']' only nothing or ":port" may follow. "[::1]:" still fails, because parse_port
        // rejects an empty port.
        if (!after.empty() && !after.starts_with(':')) return fail("junk after IPv6 literal");
    } else {
        // An unbracketed host ends at its first colon, so "a:b:c" leaves ":b:c", which then fails
        // as a port.
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        after = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
        if (!is_reg_name(host)) return fail("invalid host");
        authority.kind = is_ip_literal(host) ? HostKind::Ipv4 : HostKind::Name;
    }
    if (!after.empty()) {
        // after starts with ':', which substr(1) drops.
        auto port = parse_port(after.substr(1));
        if (!port) return std::unexpected(std::move(port.error()));
        authority.port = *port;
    }
    // The host keeps its original case. Only the scheme is lowercased, by parse_absolute_form.
    authority.host = std::string(host);
    return authority;
}

Result<RequestTarget> parse_absolute_form(std::string_view target) {
    const auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(target[0])) {
        return fail("request target is not in absolute form");
    }
    const std::string_view scheme = target.substr(0, colon);
    for (char c : scheme) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail("invalid scheme");
    }
    const std::string_view rest = target.substr(colon + 3);
    // The authority ends at the first '/', '?' or '#', or else at the end of the text.
    const auto end = rest.find_first_of("/?#");
    auto authority = parse_authority(rest.substr(0, end));
    if (!authority) return std::unexpected(std::move(authority.error()));
    RequestTarget parsed;
    parsed.scheme = ascii_lower(scheme);
    parsed.port = authority->port.value_or(default_port_for_scheme(*parsed.scheme));
    parsed.authority = std::move(*authority);
    parsed.rest = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
    return parsed;
}

Result<std::string> unix_socket_request_target(std::string_view target) {
    std::string out;
    if (target.starts_with('/')) {
        out = target;
    } else if (auto parsed = parse_absolute_form(target)) {
        out = std::move(parsed->rest);
    } else {
        return fail("invalid unix socket request path: {}", target);
    }
    // The npos returned when there is no '#' is clamped to the size, so erase then removes
    // nothing.
    out.erase(std::min(out.find('#'), out.size()));
    if (!out.starts_with('/')) out.insert(0, "/");
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '%') {
            if (i + 2 >= out.size() || !is_hex(out[i + 1]) || !is_hex(out[i + 2])) {
                return fail("invalid unix socket request path: {}", out);
            }
            i += 2;
        } else if (!is_reg_name_char(c) && c != ':' && c != '@' && c != '/' && c != '?') {
            return fail("invalid unix socket request path: {}", out);
        }
    }
    return out;
}

// Looks only at the authority part, so an '@' in the path or query does not count.
bool absolute_form_has_user_info(std::string_view target) {
    const auto colon = target.find("://");
    if (colon == std::string_view::npos) return false;
    const std::string_view rest = target.substr(colon + 3);
    return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

// Targets containing "://" are parsed as absolute form. Otherwise the target is a bare authority
// such as "example.com:443", and the scheme stays unset.
Result<RequestTarget> parse_connect_target(std::string_view target) {
    if (target.find("://") != std::string_view::npos) return parse_absolute_form(target);
    auto authority = parse_authority(target);
    if (!authority) return std::unexpected(std::move(authority.error()));
    RequestTarget parsed;
    // An authority-form target has no scheme; the port is what a tunnel is for.
    parsed.port = authority->port.value_or(443);
    parsed.authority = std::move(*authority);
    return parsed;
}

// Returns nullopt when the Host header agrees with the target or there is nothing to compare:
// origin or authority form, or no Host header. Otherwise it returns one of the two error values.
std::optional<std::string_view> validate_absolute_form_host_header(std::optional<std::string_view> host_value,
                                                                   const RequestTarget& target) {
    if (!target.scheme || !host_value) return std::nullopt;
    if (!utf8::is_valid(*host_value)) return INVALID_HOST_HEADER;
    const auto host = parse_authority(*host_value);
    if (!host) return INVALID_HOST_HEADER;

    const Authority& wanted = target.authority;
    const bool host_is_ip = host->kind != HostKind::Name;
    const bool target_is_ip = wanted.kind != HostKind::Name;
    // A name never equals an IP literal, even one the name would resolve to.
    if (host_is_ip != target_is_ip) return HOST_HEADER_MISMATCH;
    if (host_is_ip) {
        // Family and octets; an IPv4-mapped IPv6 address is not its IPv4 address.
        if (parse_ip_literal(host->host) != parse_ip_literal(wanted.host)) return HOST_HEADER_MISMATCH;
    } else if (!names_equal(host->host, wanted.host)) {
        return HOST_HEADER_MISMATCH;
    }

    if (host->port) {
        if (*host->port != target.port) return HOST_HEADER_MISMATCH;
    } else {
        const auto default_port = known_default_port(*target.scheme);
        if (!default_port || *default_port != target.port) return HOST_HEADER_MISMATCH;
    }
    return std::nullopt;
}

}  // namespace qv::network_proxy::http_proxy

namespace qv::network_proxy {

RequestTargetParts split_request_target(std::string_view target) {
    RequestTargetParts parts;
    std::string_view rest = target;
    // A scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by "://".
    if (std::size_t colon = rest.find("://"); colon != std::string_view::npos && colon > 0 &&
                                              std::isalpha(static_cast<unsigned char>(rest[0])) &&
                                              std::ranges::all_of(rest.substr(0, colon), [](char c) {
                                                  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                                                         c == '-' || c == '.';
                                              })) {
        parts.has_scheme = true;
        rest.remove_prefix(colon + 3);
        std::size_t end = rest.find_first_of("/?#");
        parts.authority = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::size_t question = rest.find('?');
    parts.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
    return parts;
}

// Pairs are split on '&' and then at the first '='. Empty pairs are skipped, and a name with no
// '=' gets an empty value, so "a=1&&b" yields (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view text) {
        std::string plus_replaced(text);
        // '+' becomes a space before percent decoding, so an escaped "%2B" still decodes to a
        // literal '+'.
        std::ranges::replace(plus_replaced, '+', ' ');
        return utf8::to_lossy(url_host::percent_decode(plus_replaced));
    };
    while (!input.empty()) {
        std::size_t amp = input.find('&');
        std::string_view sequence = input.substr(0, amp);
        input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
        if (sequence.empty()) continue;
        std::size_t eq = sequence.find('=');
        std::string_view name = sequence.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
        out.emplace_back(decode(name), decode(value));
    }
    return out;
}

// No Content-Length gives an empty optional rather than an error, even with Transfer-Encoding
// present, but having both is an error. Every listed value must be the same: fields "5, 5" and "5"
// give 5, while "5, 6" fails.
Result<std::optional<std::uint64_t>> body_length_from_fields(const std::vector<std::string_view>& content_lengths,
                                                             bool has_transfer_encoding) {
    if (content_lengths.empty()) return std::optional<std::uint64_t>{};
    if (has_transfer_encoding) return fail("both Transfer-Encoding and Content-Length");
    std::optional<std::uint64_t> length;
    for (std::string_view text : content_lengths) {
        // A list such as "5, 5" in one field counts as its members.
        do {
            // The do/while runs at least once, so an empty field becomes an empty item and is
            // rejected.
            std::size_t comma = text.find(',');
            std::string_view item = text.substr(0, comma);
            text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
            // The first-character test rejects empty items and signs. from_chars reports values
            // too large for 64 bits, and the end-pointer test rejects trailing text such as "5x".
            if (item.empty() || item.front() < '0' || item.front() > '9' || ec != std::errc() ||
                ptr != item.data() + item.size()) {
                return fail("invalid Content-Length");
            }
            if (length && *length != value) return fail("conflicting Content-Length values");
            length = value;
        } while (!text.empty());
    }
    return length;
}

}  // namespace qv::network_proxy
