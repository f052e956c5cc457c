/*
 * Reads the scheme, credentials, host and port from the text of a URL whose scheme has a default
 * port here (http, https, ws, wss, ftp). parse_special_url_authority trims the text, drops tabs
 * and newlines, reads the scheme, skips slashes and backslashes and cuts out the authority. It
 * splits credentials at the last '@', then passes the rest to split_host_and_port and parse_host.
 * A port equal to the scheme's default is left unset.
 */
#include <algorithm>

#include "path_uri/url_host.hpp"
#include "base/utf8.hpp"

namespace qv::url_host {
namespace {

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The default port of each special scheme but "file".
std::optional<std::optional<std::uint16_t>> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return std::uint16_t{80};
    if (scheme == "https" || scheme == "wss") return std::uint16_t{443};
    if (scheme == "ftp") return std::uint16_t{21};
    // The empty outer optional marks a scheme the parser refuses, "file" among them.
    return std::nullopt;
}

}  // namespace

// Splits at the first ':' outside square brackets, so "[::1]:8080" gives host "[::1]" and port
// 8080. A trailing ':' sets has_port_separator with no port. A non-digit or a value above 65535
// fails.
std::optional<HostAndPort> split_host_and_port(std::string_view authority) {
    HostAndPort out;
    std::size_t host_end = authority.size();
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            host_end = i;
            break;
        }
    }
    out.host = authority.substr(0, host_end);
    if (host_end == authority.size()) return out;
    out.has_port_separator = true;
    const std::string_view port = authority.substr(host_end + 1);
    if (port.empty()) return out;
    std::uint32_t value = 0;
    for (char c : port) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so a long run of digits fails before the 32-bit value can
        // wrap.
        if (value > 65535) return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

std::optional<SpecialUrlAuthority> parse_special_url_authority(std::string_view input, NonAsciiDomain non_ascii) {
    // Invalid UTF-8 is refused here only in Refuse mode.
    if (non_ascii == NonAsciiDomain::Refuse && !utf8::is_valid(input)) return std::nullopt;
    while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }

    SpecialUrlAuthority out;
    std::size_t at = 0;
    // The scheme must start with a letter and is lower-cased as it is read.
    if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
    while (at < text.size() && (is_ascii_alpha(text[at]) || is_ascii_digit(text[at]) || text[at] == '+' ||
                                text[at] == '-' || text[at] == '.')) {
        out.scheme += ascii_lower(text[at++]);
    }
    if (at == text.size() || text[at] != ':') return std::nullopt;
    const auto scheme_default = default_port(out.scheme);
    if (!scheme_default) return std::nullopt;
    ++at;
    while (at < text.size() && (text[at] == '/' || text[at] == '\\')) ++at;

    // The authority ends at the first "/", "\", "?" or "#"; credentials run
    // to its last "@".
    const std::string_view rest = std::string_view(text).substr(at);
    const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/\\?#"), rest.size()));
    std::string_view host_and_port = authority;
    if (const auto last_at = authority.rfind('@'); last_at != std::string_view::npos) {
        host_and_port = authority.substr(last_at + 1);
        // The first ':' before the last '@' ends the username, and later colons belong to the
        // password: "u:p:q@h" gives username "u" and password "p:q".
        bool password_seen = false;
        for (std::size_t i = 0; i < last_at; ++i) {
            const char c = authority[i];
            if (c == ':' && !password_seen) {
                password_seen = true;
                continue;
            }
            std::string& part = password_seen ? out.password : out.username;
            // An "@" that did not end the credentials is written encoded.
            if (c == '@') part += "%40";
            else part += c;
        }
    }

    const auto split = split_host_and_port(host_and_port);
    if (!split || split->host.empty()) return std::nullopt;
    auto host = parse_host(split->host, non_ascii);
    if (!host || (non_ascii == NonAsciiDomain::Refuse && has_ace_label(*host))) return std::nullopt;
    out.host = std::move(*host);
    if (split->port != **scheme_default) out.port = split->port;
    return out;
}

}  // namespace qv::url_host
