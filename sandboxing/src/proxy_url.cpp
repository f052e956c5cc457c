#include "sandboxing/proxy_url.hpp"

#include "base/utf8.hpp"
#include "path_uri/url_host.hpp"

namespace qv::sandboxing {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Any host error makes the whole URL unparsable; which one does not matter here.
std::optional<std::string> parse_host(std::string_view input, bool special) {
    // Non-ASCII names are kept unmapped: they never equal a loopback name.
    auto host = special ? url_host::parse_host(input, url_host::NonAsciiDomain::Keep)
                        : url_host::parse_opaque_host(input);
    if (!host) return std::nullopt;
    return std::move(*host);
}

}  // namespace

std::optional<ParsedProxyUrl> parse_proxy_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }

    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < input.size() && input[colon] != ':') {
        const char c = input[colon];
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
        ++colon;
    }
    // Without any colon there is no scheme, so the text is not an absolute URL.
    if (colon >= input.size()) return std::nullopt;

    ParsedProxyUrl url;
    url.scheme = lower(std::string_view(input).substr(0, colon));
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(input).substr(colon + 1);

    if (url.scheme == "file") {
        std::size_t slashes = 0;
        while (slashes < 2 && slashes < rest.size() && (rest[slashes] == '/' || rest[slashes] == '\\')) ++slashes;
        // With fewer than two leading slashes or backslashes the file URL has no authority, so
        // host stays none.
        if (slashes < 2) return url;
        rest.remove_prefix(2);
        const std::string_view host_text = rest.substr(0, rest.find_first_of("/\\?#"));
        if (host_text.empty()) {
            url.host = std::string();
            return url;
        }
        // A Windows drive letter here starts the path, not a host.
        if (host_text.size() == 2 && is_alpha(host_text[0]) && (host_text[1] == ':' || host_text[1] == '|')) {
            return url;
        }
        std::optional<std::string> host = parse_host(host_text, true);
        if (!host) return std::nullopt;
        // In a file URL "localhost" serialises as the empty host.
        url.host = *host == "localhost" ? std::string() : std::move(*host);
        return url;
    }
    if (special) {
        // The special schemes but "file" read their authority alike.
        auto authority = url_host::parse_special_url_authority(input, url_host::NonAsciiDomain::Keep);
        if (!authority) return std::nullopt;
        url.host = std::move(authority->host);
        url.port = authority->port;
        return url;
    }
    // Without "//" the URL still parses, with no host.
    if (rest.substr(0, 2) != "//") return url;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const auto split = url_host::split_host_and_port(authority);
    if (!split) return std::nullopt;
    if (split->host.empty()) {
        if (split->has_port_separator) return std::nullopt;
        url.host = std::string();
        return url;
    }
    // Opaque host: "127.1" stays a name here and never matches the loopback spellings below.
    std::optional<std::string> host = parse_host(split->host, false);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    url.port = split->port;
    return url;
}

std::optional<std::uint16_t> loopback_proxy_port(std::string_view value) {
    const std::string_view trimmed = utf8::trim(value);
    if (trimmed.empty()) return std::nullopt;
    const std::string text =
        trimmed.find("://") != std::string_view::npos ? std::string(trimmed) : "http://" + std::string(trimmed);
    const std::optional<ParsedProxyUrl> url = parse_proxy_url(text);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    // The name is compared case-insensitively because opaque hosts keep the case they were written
    // in.
    const bool loopback = lower(*url->host) == "localhost" || *url->host == "127.0.0.1" || *url->host == "[::1]";
    if (!loopback) return std::nullopt;
    if (url->port) return url->port;
    if (url->scheme == "socks5h" || url->scheme == "socks4a" || url->scheme == "socks5" || url->scheme == "socks4") {
        return 1080;
    }
    if (url->scheme == "https") return 443;
    return 80;
}

}  // namespace qv::sandboxing
