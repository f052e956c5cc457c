#include "network_proxy/ip_address.hpp"

#include <fmt/format.h>

namespace qv::network_proxy {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // Reading stops after three digits. A fourth digit is left unread and then fails the
        // following '.' check or the end-of-text check.
        while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        std::size_t digits = pos - start;
        if (digits == 0 || value > 255) return std::nullopt;
        // A leading zero is refused, so text such as "010" is never read here as ten.
        if (digits > 1 && text[start] == '0') return std::nullopt;
        out[part] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
    // Groups before and after the "::", filled in separately and joined.
    std::array<std::uint16_t, 8> head{};
    std::array<std::uint16_t, 8> tail{};
    int head_count = 0;
    int tail_count = 0;
    bool compressed = false;
    std::optional<std::array<std::uint8_t, 4>> v4_tail;

    std::size_t pos = 0;
    // Only a leading "::" may begin with a colon, because a lone leading ':' would leave an empty
    // first group.
    if (text.starts_with("::")) {
        compressed = true;
        pos = 2;
    } else if (text.starts_with(":")) {
        return std::nullopt;
    }
    auto groups = [&]() -> int { return head_count + tail_count; };
    while (pos < text.size()) {
        // A dotted IPv4 tail is the rest of the text when it holds a "." before
        // the next ":".
        std::size_t next_colon = text.find(':', pos);
        std::string_view piece = text.substr(pos, next_colon == std::string_view::npos ? std::string_view::npos
                                                                                          : next_colon - pos);
        if (piece.find('.') != std::string_view::npos) {
            if (next_colon != std::string_view::npos) return std::nullopt;
            v4_tail = parse_v4(piece);
            if (!v4_tail || groups() + 2 > 8) return std::nullopt;
            pos = text.size();
            break;
        }
        if (piece.empty() || piece.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            int h = hex_value(c);
            if (h < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(h);
        }
        // The check runs before storing, so head and tail, each eight entries long, are never
        // written past their end.
        if (groups() >= 8) return std::nullopt;
        if (compressed) {
            tail[tail_count++] = static_cast<std::uint16_t>(value);
        } else {
            head[head_count++] = static_cast<std::uint16_t>(value);
        }
        pos += piece.size();
        if (pos == text.size()) break;
        // pos is at a ":".
        if (text.substr(pos).starts_with("::")) {
            // A second "::" is rejected because the number of zeros it stands for would be
            // ambiguous.
            if (compressed) return std::nullopt;
            compressed = true;
            pos += 2;
        } else {
            ++pos;
            if (pos == text.size()) return std::nullopt;  // trailing single ":"
        }
    }

    int total = groups() + (v4_tail ? 2 : 0);
    // With "::" present, at least one group must be left for it to stand for, so at most seven may
    // be written. Without it, exactly eight are needed.
    if (compressed ? total > 7 : total != 8) return std::nullopt;

    std::array<std::uint16_t, 8> all{};
    for (int i = 0; i < head_count; ++i) all[i] = head[i];
    int tail_groups = tail_count + (v4_tail ? 2 : 0);
    // Head groups fill from the left and tail groups from the right, with zeros between them. For
    // example, "1::2" gives head [1], tail [2] and the groups 1,0,0,0,0,0,0,2.
    int tail_start = 8 - tail_groups;
    for (int i = 0; i < tail_count; ++i) all[tail_start + i] = tail[i];
    if (v4_tail) {
        all[6] = static_cast<std::uint16_t>(((*v4_tail)[0] << 8) | (*v4_tail)[1]);
        all[7] = static_cast<std::uint16_t>(((*v4_tail)[2] << 8) | (*v4_tail)[3]);
    }
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
    }
    return out;
}

}  // namespace

// IPv4 octets occupy the first four bytes of the 16-byte array, and the flag records the family.
IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
    std::array<std::uint8_t, 16> all{};
    for (int i = 0; i < 4; ++i) all[i] = octets[i];
    return IpAddress(true, all);
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) { return IpAddress(false, octets); }

std::optional<IpAddress> IpAddress::embedded_v4() const {
    if (v4_) return std::nullopt;
    for (int i = 0; i < 5; ++i) {
        if (v6_segment(i) != 0) return std::nullopt;
    }
    std::uint16_t s5 = v6_segment(5);
    if (s5 != 0 && s5 != 0xffff) return std::nullopt;
    if (s5 == 0 && v6_segment(6) == 0 && v6_segment(7) <= 1) return std::nullopt;  // `::` and `::1`
    return IpAddress::v4({octets_[12], octets_[13], octets_[14], octets_[15]});
}

// Writes lowercase hex groups without leading zeros, and keeps an IPv4-mapped address in dotted
// form.
std::string IpAddress::to_string() const {
    if (v4_) return fmt::format("{}.{}.{}.{}", octets_[0], octets_[1], octets_[2], octets_[3]);
    bool mapped = true;
    for (int i = 0; i < 5; ++i) mapped = mapped && v6_segment(i) == 0;
    if (mapped && v6_segment(5) == 0xffff) {
        return fmt::format("::ffff:{}.{}.{}.{}", octets_[12], octets_[13], octets_[14], octets_[15]);
    }
    // Longest run of at least two zero groups; the first one wins a tie.
    int best_start = -1;
    int best_len = 0;
    for (int i = 0; i < 8;) {
        if (v6_segment(i) != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && v6_segment(j) == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero group is written as "0", not as "::".
    if (best_len < 2) best_start = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // Skips the compressed run. The next group follows "::" directly because a ':' is
            // added only after a non-colon. For example, 2001:db8:0:0:1:0:0:1 becomes
            // 2001:db8::1:0:0:1, with the earlier of the two equal runs compressed.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", v6_segment(i));
    }
    return out;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    if (auto v4 = parse_v4(text)) return IpAddress::v4(*v4);
    // Text without a colon cannot be IPv6, so parse_v6 is never tried on it.
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    if (auto v6 = parse_v6(text)) return IpAddress::v6(*v6);
    return std::nullopt;
}

// Accepts up to four dot-separated parts, each decimal, octal after a leading 0, or hex after 0x.
// For example, "127.1" gives parts [127, 1] and "0x7f000001" gives a single part, and both become
// 127.0.0.1.
std::optional<IpAddress> parse_numeric_ipv4_host(std::string_view text) {
    // Mirrors glibc's inet_aton as getaddrinfo uses it (no trailing text).
    std::array<std::uint32_t, 4> parts{};
    std::size_t count = 0;
    std::size_t pos = 0;
    for (;;) {
        if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
        unsigned base = 10;
        if (text[pos] == '0') {
            ++pos;
            if (pos < text.size() && (text[pos] == 'x' || text[pos] == 'X')) {
                base = 16;
                ++pos;
            } else {
                base = 8;
            }
        }
        std::uint64_t value = 0;
        const std::size_t digits_start = pos;
        while (pos < text.size()) {
            const char c = text[pos];
            int digit = -1;
            if (base == 16) {
                digit = hex_value(c);
            } else if (is_digit(c)) {
                digit = c - '0';
                if (base == 8 && digit > 7) return std::nullopt;
            }
            if (digit < 0) break;
            value = value * base + static_cast<unsigned>(digit);
            // Each part is capped at 32 bits as it is read, which also keeps value * base within
            // 64 bits.
            if (value > 0xffffffffu) return std::nullopt;
            ++pos;
        }
        if (base == 16 && pos == digits_start) return std::nullopt;  // "0x" needs a digit
        if (count == 4) return std::nullopt;
        parts[count++] = static_cast<std::uint32_t>(value);
        if (pos == text.size()) break;
        if (text[pos] != '.' || count == 4) return std::nullopt;
        ++pos;
    }
    // Every part but the last is one byte; the last fills what is left.
    static constexpr std::array<std::uint64_t, 4> LAST_MAX = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xff) return std::nullopt;
    }
    // The last part fills every byte not taken by the earlier parts. With two parts, as in 127.1,
    // the last part may be up to 0xffffff and supplies the low three bytes.
    if (parts[count - 1] > LAST_MAX[count - 1]) return std::nullopt;
    std::uint32_t value = parts[count - 1];
    // Earlier parts go into the high bytes in order: part 0 is shifted by 24, part 1 by 16 and
    // part 2 by 8.
    for (std::size_t i = 0; i + 1 < count; ++i) value |= parts[i] << (24 - 8 * i);
    return IpAddress::v4({static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

std::optional<IpAddress> host_ip_address(std::string_view text) {
    // Only the first parser can produce IPv6, since the numeric parser rejects any colon.
    if (auto literal = parse_ip_literal(text)) return literal;
    return parse_numeric_ipv4_host(text);
}

std::string canonical_ip_text(const IpAddress& address) {
    if (auto v4 = address.embedded_v4()) return v4->to_string();
    return address.to_string();
}

}  // namespace qv::network_proxy
