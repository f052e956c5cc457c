/*
 * Turns the host text of a URL into its normal form or a HostError. parse_host sends a bracketed
 * host through parse_bracketed, which reads it with parse_ipv6 and writes it back with
 * serialize_ipv6. Any other host is percent-decoded, checked for bytes of 0x80 or more (refused,
 * or made into lossy UTF-8, as the caller asks), lowercased and checked for forbidden code points.
 * When ends_in_a_number says so, parse_ipv4 rewrites it as four dotted decimals. parse_opaque_host
 * shares the bracketed path, but otherwise only refuses forbidden host code points and
 * percent-encodes the rest; no state is kept between calls.
 */
#include "path_uri/url_host.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "split.hpp"

namespace qv::url_host {
namespace {

using path_uri_detail::split;

bool host_is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
    return host_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only ASCII capitals change; the bytes of multi-byte UTF-8 lie outside 'A'..'Z' and pass through.
char host_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Callers check is_ascii_hex first: 'f' and 'F' both give 15, while a non-hex byte gives a
// meaningless number.
int hex_value(char c) {
    if (host_is_digit(c)) return c - '0';
    return host_lower(c) - 'a' + 10;
}

// An IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. Values are
// saturated well above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    // "0x1F" reads as hexadecimal 31 and "010" as octal 8, while a lone "0" keeps radix 10 and
    // gives 0.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    // Only the hex branch can empty the text here, so a bare "0x" counts as 0.
    if (input.empty()) return 0;
    // Clamping at 2^40 keeps value*16+15 far below 2^64, so no input wraps round, yet a clamped
    // value still exceeds 255 and the 2^32 limit in parse_ipv4.
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16) {
            if (!is_ascii_hex(c)) return std::nullopt;
            digit = hex_value(c);
        } else {
            if (!host_is_digit(c)) return std::nullopt;
            digit = c - '0';
            // Octal text holding an 8 or 9, such as "08", is refused rather than read as decimal.
            if (digit >= radix) return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > kSaturated) value = kSaturated;
    }
    return value;
}

// Called only when the text starts with '['. The ']' must be the last byte, and the address comes
// back as serialize_ipv6 writes it: "[0:0::1]" becomes "[::1]".
std::expected<std::string, HostError> parse_bracketed(std::string_view input) {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(HostError::InvalidIpv6Address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(HostError::InvalidIpv6Address);
    return "[" + serialize_ipv6(*address) + "]";
}

}  // namespace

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
    // This runs after percent-decoding, so a '%' left by an incomplete escape such as "100%" is
    // refused as a domain character.
    return is_forbidden_host_code_point(b) || b < 0x20 || b == '%' || b == 0x7F;
}

// Each '%' followed by two hex digits becomes that byte, and any other '%' stays. Decoded bytes
// are not scanned again, so "%2541" gives "%41".
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure both digits exist: in "%4" the '%' has only one follower and stays.
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// True when the last label (one trailing dot ignored) is all decimal digits or parses as an IPv4
// number. The digit test also catches labels that parse_ipv4_number refuses, such as "09", so
// "foo.09" goes to parse_ipv4 and fails as InvalidIpv4Address instead of passing as a domain.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split(domain, '.');
    // An empty domain splits into one empty piece and ends in no number. In "a." the last empty
    // piece is dropped, so "a" is judged.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && host_is_digit(c);
        if (all_digits) return true;
    }
    // "0x1f" and a bare "0x" end in a number here although they are not all digits.
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // split returns at least one piece, so there are one to four numbers and the shift below stays
    // between 8 and 32 bits.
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

// `at` gives -1 past the end, so no look-ahead needs a bounds check. compress records the piece
// index where "::" stood, and once the text is used up the pieces read after it are moved to the
// end.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

    // A leading ':' must be doubled; "::" leaves piece 0 zero and compression starts at piece 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        // A ninth piece, as in "1:2:3:4:5:6:7:8:9", is refused.
        if (piece_index == 8) return std::nullopt;
        if (at(p) == ':') {
            // Only one "::" may appear, so "1::2::3" fails here.
            if (compress) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // A piece has at most four hex digits; a fifth digit is left unread and is refused below
        // as an unexpected character.
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        // A '.' after a hex run means the run was the first number of an embedded IPv4 address, so
        // the pointer backs up and the digits are read again as decimal.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            // The IPv4 part fills two pieces, so it must start no later than piece 6.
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
                if (at(p) == -1 || !host_is_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && host_is_digit(static_cast<char>(at(p)))) {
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
            // Exactly four dotted numbers are needed. The break skips the store below because
            // those pieces are already written.
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single ':' must have more text after it, so "1:" is refused.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // For "1::2", the second ':' raises piece_index to 2 and sets compress to 2. "2" lands in
    // piece 2, and one swap moves it to piece 7, giving 1,0,0,0,0,0,0,2.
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
    // Starting at 1 with a strict greater-than means a lone zero piece is never compressed, and of
    // two equal runs the first wins.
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
        // The previous piece already wrote its ':', so one more makes "::", while a run at piece 0
        // needs both: 1,0,0,0,0,0,0,2 gives "1::2".
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // Each piece is written in lowercase hex without leading zeros.
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out;
}

std::expected<std::string, HostError> parse_host(std::string_view input, NonAsciiDomain non_ascii) {
    // The bracket test looks at the raw text, so "%5B" decodes to '[' and is refused as a
    // forbidden character rather than read as IPv6.
    if (!input.empty() && input.front() == '[') return parse_bracketed(input);
    std::string domain = percent_decode(input);
    if (non_ascii == NonAsciiDomain::Refuse) {
        for (char c : domain) {
            // In Refuse mode, any decoded byte of 0x80 or more (as from "ho%FFst") ends as
            // InvalidDomainName.
            if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(HostError::InvalidDomainName);
        }
    } else {
        domain = utf8::to_lossy(domain);
    }
    for (char& c : domain) c = host_lower(c);
    if (domain.empty()) return std::unexpected(HostError::InvalidDomainName);
    for (char c : domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return std::unexpected(HostError::InvalidDomainCharacter);
        }
    }
    if (ends_in_a_number(domain)) {
        auto ipv4 = parse_ipv4(domain);
        if (!ipv4) return std::unexpected(HostError::InvalidIpv4Address);
        return *ipv4;
    }
    return domain;
}

// True when any dot-separated label begins "xn--", compared case-sensitively. `start <= size`
// checks the last label even when it is empty, and an empty host has one empty label.
bool has_ace_label(std::string_view host) {
    for (std::size_t start = 0; start <= host.size();) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        if (host.substr(start, end - start).starts_with("xn--")) return true;
        start = end + 1;
    }
    return false;
}

// Forbidden code points are refused before any encoding, so a tab fails instead of becoming "%09".
// Other bytes below 0x20 or above 0x7E become uppercase escapes (0xC3 gives "%C3"), '%' passes
// through as written, and an empty input gives an empty host.
std::expected<std::string, HostError> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') return parse_bracketed(input);
    std::string out;
    for (char c : input) {
        const auto b = static_cast<unsigned char>(c);
        if (is_forbidden_host_code_point(b)) return std::unexpected(HostError::InvalidDomainCharacter);
        if (b < 0x20 || b > 0x7E) {
            out += fmt::format("%{:02X}", b);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qv::url_host
