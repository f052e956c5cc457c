#include "sandboxing/proxy_url.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "base/utf8.hpp"

namespace qv::sandboxing {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// WHATWG IPv6 parser; pieces in network order.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t k) -> char { return k < n ? input[k] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (p < n) {
        if (piece_index == 8) return std::nullopt;
        if (input[p] == ':') {
            if (compress) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < n && is_hex(input[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece_index > 6) return std::nullopt;
            std::size_t numbers_seen = 0;
            while (p < n) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (input[p] == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const unsigned number = static_cast<unsigned>(input[p] - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (p >= n) return std::nullopt;
        } else if (p < n) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress && *compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(address[i]));
        out += buffer;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// WHATWG IPv4 number parser; none on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: already too large
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2)) {
            if (!is_hex(c)) return false;
        }
        return true;
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    std::vector<std::string_view> parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        std::optional<std::uint64_t> number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", static_cast<unsigned>((ipv4 >> 24) & 0xFF),
                  static_cast<unsigned>((ipv4 >> 16) & 0xFF), static_cast<unsigned>((ipv4 >> 8) & 0xFF),
                  static_cast<unsigned>(ipv4 & 0xFF));
    return std::string(buffer);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (!special) {
        std::string out;
        for (char c : input) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte != '%' && is_forbidden_host_code_point(byte)) return std::nullopt;
            if (byte <= 0x1F || byte > 0x7E) {
                char buffer[4];
                std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned>(byte));
                out += buffer;
            } else {
                out.push_back(c);
            }
        }
        return out;
    }
    if (input.empty()) return std::nullopt;
    std::string domain = utf8::to_lossy(percent_decode(input));
    for (char& c : domain) c = ascii_lower(c);
    if (domain.empty()) return std::nullopt;
    for (char c : domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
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
    if (colon >= input.size()) return std::nullopt;

    ParsedProxyUrl url;
    url.scheme = lower(std::string_view(input).substr(0, colon));
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(input).substr(colon + 1);

    std::string_view authority;
    if (url.scheme == "file") {
        std::size_t slashes = 0;
        while (slashes < 2 && slashes < rest.size() && (rest[slashes] == '/' || rest[slashes] == '\\')) ++slashes;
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
        url.host = *host == "localhost" ? std::string() : std::move(*host);
        return url;
    }
    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        authority = rest.substr(0, rest.find_first_of("/\\?#"));
    } else {
        if (rest.substr(0, 2) != "//") return url;
        rest.remove_prefix(2);
        authority = rest.substr(0, rest.find_first_of("/?#"));
    }
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::size_t port_colon = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') inside_brackets = true;
        if (authority[i] == ']') inside_brackets = false;
        if (authority[i] == ':' && !inside_brackets) {
            port_colon = i;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, port_colon);
    if (host_text.empty()) {
        if (special) return std::nullopt;
        if (port_colon != std::string_view::npos) return std::nullopt;
        url.host = std::string();
        return url;
    }
    std::optional<std::string> host = parse_host(host_text, special);
    if (!host) return std::nullopt;
    url.host = std::move(*host);

    if (port_colon != std::string_view::npos) {
        const std::string_view port_text = authority.substr(port_colon + 1);
        if (!port_text.empty()) {
            std::uint32_t port = 0;
            for (char c : port_text) {
                if (!is_digit(c)) return std::nullopt;
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
    }
    return url;
}

std::optional<std::uint16_t> loopback_proxy_port(std::string_view value) {
    const std::string_view trimmed = utf8::trim(value);
    if (trimmed.empty()) return std::nullopt;
    const std::string text =
        trimmed.find("://") != std::string_view::npos ? std::string(trimmed) : "http://" + std::string(trimmed);
    const std::optional<ParsedProxyUrl> url = parse_proxy_url(text);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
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
