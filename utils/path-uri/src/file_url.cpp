#include "path_uri/file_url.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qv::file_url {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Every byte from 0x7F up is encoded too: the input is UTF-8, so encoding its
// bytes one by one is the UTF-8 percent-encoding of its code points.
bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }

bool in_path_set(unsigned char b) {
    if (in_c0_control_set(b)) return true;
    switch (b) {
        case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
            return true;
        default:
            return false;
    }
}

bool in_special_query_set(unsigned char b) {
    if (in_c0_control_set(b)) return true;
    switch (b) {
        case ' ': case '"': case '#': case '<': case '>': case '\'':
            return true;
        default:
            return false;
    }
}

bool in_fragment_set(unsigned char b) {
    if (in_c0_control_set(b)) return true;
    switch (b) {
        case ' ': case '"': case '<': case '>': case '`':
            return true;
        default:
            return false;
    }
}

void append_encoded(std::string& out, char c, bool (*in_set)(unsigned char)) {
    auto b = static_cast<unsigned char>(c);
    if (in_set(b)) {
        out += fmt::format("%{:02X}", b);
    } else {
        out += c;
    }
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ignore_ascii_case(s, "%2e");
}
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
           equals_ignore_ascii_case(s, "%2e%2e");
}

bool is_forbidden_host_code_point(unsigned char b) {
    switch (b) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool is_forbidden_domain_code_point(unsigned char b) {
    return is_forbidden_host_code_point(b) || b < 0x20 || b == '%' || b == 0x7F;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// An IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. Values are
// saturated well above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    if (input.empty()) return 0;
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16) {
            if (!is_ascii_hex(c)) return std::nullopt;
            digit = hex_value(c);
        } else {
            if (!is_ascii_digit(c)) return std::nullopt;
            digit = c - '0';
            if (digit >= radix) return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > kSaturated) value = kSaturated;
    }
    return value;
}

bool ends_in_a_number(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_ascii_digit(c);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                       (address >> 8) & 0xFF, address & 0xFF);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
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
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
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
    std::size_t best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best_len = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out;
}

}  // namespace

std::string_view url_parse_error_text(UrlParseError error) {
    switch (error) {
        case UrlParseError::RelativeUrlWithoutBase: return "relative URL without a base";
        case UrlParseError::InvalidDomainCharacter: return "invalid domain character";
        case UrlParseError::InvalidDomainName: return "invalid international domain name";
        case UrlParseError::InvalidIpv4Address: return "invalid IPv4 address";
        case UrlParseError::InvalidIpv6Address: return "invalid IPv6 address";
        case UrlParseError::InvalidUtf8: return "URL is not valid UTF-8";
    }
    return "invalid URL";
}

std::string_view url_parse_error_name(UrlParseError error) {
    switch (error) {
        case UrlParseError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
        case UrlParseError::InvalidDomainCharacter: return "InvalidDomainCharacter";
        case UrlParseError::InvalidDomainName: return "InvalidDomainName";
        case UrlParseError::InvalidIpv4Address: return "InvalidIpv4Address";
        case UrlParseError::InvalidIpv6Address: return "InvalidIpv6Address";
        case UrlParseError::InvalidUtf8: return "InvalidUtf8";
    }
    return "Unknown";
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::expected<std::string, UrlParseError> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlParseError::InvalidIpv6Address);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(UrlParseError::InvalidIpv6Address);
        return "[" + serialize_ipv6(*address) + "]";
    }
    std::string domain = percent_decode(input);
    if (!utf8::is_valid(domain)) return std::unexpected(UrlParseError::InvalidDomainName);
    for (char& c : domain) {
        // Mapping non-ASCII names needs the full IDNA tables; refusing them
        // keeps every accepted host exactly what a conforming parser gives.
        if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(UrlParseError::InvalidDomainName);
        c = ascii_lower(c);
    }
    if (domain.empty()) return std::unexpected(UrlParseError::InvalidDomainName);
    for (char c : domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return std::unexpected(UrlParseError::InvalidDomainCharacter);
        }
    }
    if (ends_in_a_number(domain)) {
        auto ipv4 = parse_ipv4(domain);
        if (!ipv4) return std::unexpected(UrlParseError::InvalidIpv4Address);
        return *ipv4;
    }
    return domain;
}

std::string Url::path_text() const {
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        out += *host;
    }
    out += path_text();
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

std::expected<Url, UrlParseError> parse(std::string_view raw) {
    if (!utf8::is_valid(raw)) return std::unexpected(UrlParseError::InvalidUtf8);

    // Leading and trailing C0 controls and spaces go; tabs and newlines go
    // wherever they stand.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    const std::size_t n = input.size();
    std::size_t p = 0;
    if (n == 0 || !is_ascii_alpha(input[0])) return std::unexpected(UrlParseError::RelativeUrlWithoutBase);
    Url url;
    while (p < n && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' ||
                     input[p] == '-' || input[p] == '.')) {
        url.scheme += ascii_lower(input[p]);
        ++p;
    }
    if (p == n || input[p] != ':') return std::unexpected(UrlParseError::RelativeUrlWithoutBase);
    ++p;
    if (url.scheme != "file") return url;

    auto is_slash = [&](std::size_t i) { return i < n && (input[i] == '/' || input[i] == '\\'); };
    url.host = std::string();
    std::string buffer;

    if (is_slash(p)) {
        ++p;
        if (is_slash(p)) {
            ++p;
            // File host: up to the next slash, "?" or "#".
            std::size_t end = p;
            while (end < n && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#') {
                ++end;
            }
            std::string_view host_text = std::string_view(input).substr(p, end - p);
            p = end;
            if (is_windows_drive_letter(host_text)) {
                // "file://c:/x" names a drive, not a host: the letter starts the path.
                buffer = host_text;
            } else {
                if (!host_text.empty()) {
                    auto host = parse_host(host_text);
                    if (!host) return std::unexpected(host.error());
                    url.host = *host == "localhost" ? std::string() : std::move(*host);
                }
                if (is_slash(p)) ++p;  // path start
            }
        }
    }

    // Path state, run to the end of the input or to "?" or "#".
    for (;; ++p) {
        const bool at_end = p >= n;
        const char c = at_end ? '\0' : input[p];
        if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
            const bool slash = !at_end && (c == '/' || c == '\\');
            if (is_double_dot_segment(buffer)) {
                if (!(url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) &&
                    !url.path.empty()) {
                    url.path.pop_back();
                }
                if (!slash) url.path.emplace_back();
            } else if (is_single_dot_segment(buffer)) {
                if (!slash) url.path.emplace_back();
            } else {
                if (url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                url.path.push_back(buffer);
            }
            buffer.clear();
            if (at_end || c == '?' || c == '#') break;
        } else {
            append_encoded(buffer, c, in_path_set);
        }
    }

    if (p < n && input[p] == '?') {
        ++p;
        std::string query;
        while (p < n && input[p] != '#') append_encoded(query, input[p++], in_special_query_set);
        url.query = std::move(query);
    }
    if (p < n && input[p] == '#') {
        ++p;
        std::string fragment;
        while (p < n) append_encoded(fragment, input[p++], in_fragment_set);
        url.fragment = std::move(fragment);
    }
    return url;
}

}  // namespace qv::file_url
