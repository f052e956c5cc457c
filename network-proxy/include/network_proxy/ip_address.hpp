#pragma once
// IP addresses as plain values, with the strict literal parser that decides
// what the proxy treats as an address rather than a name.
//
// A text is an IP literal only in these forms, with nothing left over:
// - IPv4: four decimal numbers 0 to 255 of one to three digits, separated by
//   "."; a number of two or more digits may not begin with "0";
// - IPv6: eight groups of one to four hexadecimal digits separated by ":",
//   with at most one "::" standing for one or more zero groups, and optionally
//   the last two groups written as an IPv4 literal as above.
// Brackets, zones ("%en0"), ports and the numeric shorthands that the C library
// also accepts ("127.1", "2130706433", "0x7f.1") are not literals. The C
// library's resolver turns those shorthands into an address without any
// lookup, though, so wherever a host is judged as an address (deny matching,
// the local/private guard, the dialer) `host_ip_address` reads them as the
// address they spell.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::network_proxy {

class IpAddress {
public:
    static IpAddress v4(std::array<std::uint8_t, 4> octets);
    static IpAddress v6(std::array<std::uint8_t, 16> octets);

    bool is_v4() const { return v4_; }
    bool is_v6() const { return !v4_; }
    // Octets in network order; only the first four are meaningful for IPv4.
    const std::array<std::uint8_t, 16>& octets() const { return octets_; }
    std::array<std::uint8_t, 4> v4_octets() const { return {octets_[0], octets_[1], octets_[2], octets_[3]}; }
    // The 16-bit group `i` (0..7) of an IPv6 address.
    std::uint16_t v6_segment(int i) const {
        return static_cast<std::uint16_t>((octets_[2 * i] << 8) | octets_[2 * i + 1]);
    }

    // The embedded IPv4 address of an IPv4-mapped (::ffff:a.b.c.d) or
    // IPv4-compatible (::a.b.c.d) IPv6 address. `::` and `::1` embed nothing.
    std::optional<IpAddress> embedded_v4() const;

    // Dotted decimal for IPv4; RFC 5952 for IPv6 (lower case, longest run of
    // two or more zero groups compressed, the first such run on a tie), with
    // IPv4-mapped addresses written ::ffff:a.b.c.d.
    std::string to_string() const;

    bool operator==(const IpAddress&) const = default;

private:
    IpAddress(bool v4, std::array<std::uint8_t, 16> octets) : v4_(v4), octets_(octets) {}

    bool v4_;
    std::array<std::uint8_t, 16> octets_;
};

// The address a strict literal names, or none (see the header comment).
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// True when `text` parses in full as an IP literal.
inline bool is_ip_literal(std::string_view text) { return parse_ip_literal(text).has_value(); }

// The IPv4 address the C library's resolver reads a numeric host text as, in
// every form inet_aton accepts with nothing left over: one to four parts
// separated by ".", each decimal, octal (leading "0") or hexadecimal (leading
// "0x"), the last part filling the remaining bytes ("127.1", "2130706433",
// "0x7f.1", "8.8.2056", "010.0.0.1" which is 8.0.0.1). None for anything else.
std::optional<IpAddress> parse_numeric_ipv4_host(std::string_view text);

// The address a host text names by itself: a strict literal, else a numeric
// IPv4 form as above; none for a name that needs a lookup.
std::optional<IpAddress> host_ip_address(std::string_view text);

// One spelling per address, so that alternate spellings of one address compare
// equal: an IPv6 address that embeds an IPv4 one is written as that IPv4
// address, every other address as `to_string` writes it.
std::string canonical_ip_text(const IpAddress& address);

}  // namespace qv::network_proxy
