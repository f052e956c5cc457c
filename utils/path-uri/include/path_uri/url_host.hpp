#pragma once
// Host parsing as URLs read hosts: IPv6 between brackets, IPv4 in any of its
// numeric forms ("127.1", "0x7f.0.0.1") turned into dotted decimal, domains
// percent-decoded and ASCII lower-cased, the forbidden code points refused.
// Hosts of URLs whose scheme is not special are opaque: kept as written.
//
// Pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::url_host {

// Why a text is not a host.
enum class HostError {
    InvalidDomainCharacter,  // a forbidden code point: in a domain, or in an opaque host
    InvalidDomainName,       // empty once decoded, or not ASCII where non-ASCII is refused
    InvalidIpv4Address,      // the domain ends in a number but is no IPv4 address
    InvalidIpv6Address,      // a bracketed host that is no IPv6 address
};

// What happens to a domain that is not ASCII once percent-decoded. Mapping
// such names needs the full IDNA tables, which nothing here carries.
enum class NonAsciiDomain {
    Refuse,  // InvalidDomainName: every accepted host is what a conforming parser gives
    Keep,    // kept unmapped, invalid UTF-8 replaced by U+FFFD; only ASCII letters lower-cased
};

// A special URL's host (http, https, ws, wss, ftp, file); answers the
// serialised host, IPv6 in brackets.
std::expected<std::string, HostError> parse_host(std::string_view input, NonAsciiDomain non_ascii);

// A host of a URL whose scheme is not special: IPv6 in brackets is parsed as
// above; anything else is kept as written, with C0 controls and bytes from
// 0x7F up percent-encoded.
std::expected<std::string, HostError> parse_opaque_host(std::string_view input);

// "%" followed by two hexadecimal digits becomes that byte; anything else,
// a lone "%" included, stays as it is.
std::string percent_decode(std::string_view text);

// An IPv6 address without its brackets; pieces in network order.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
// Lower-case hexadecimal pieces, the first longest run of two or more zero
// pieces compressed to "::"; no brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

// Whether a domain must be read as an IPv4 address: its last label (a
// trailing empty one aside) is decimal or "0x" hexadecimal.
bool ends_in_a_number(std::string_view domain);
// The domain read as an IPv4 address, in dotted decimal; none when it is not one.
std::optional<std::string> parse_ipv4(std::string_view domain);

// Whether a serialised domain has a label in the "xn--" (ACE) form. Whether
// such a label is valid Punycode of a valid name takes the IDNA tables, so
// callers that refuse non-ASCII domains refuse these too.
bool has_ace_label(std::string_view host);

bool is_forbidden_host_code_point(unsigned char b);
bool is_forbidden_domain_code_point(unsigned char b);

// The authority of an absolute URL whose scheme is special and not "file"
// (http, https, ws, wss, ftp), read as URLs are read: surrounding C0 controls
// and spaces and every tab and line break dropped, any run of "/" and "\"
// after the scheme skipped, credentials up to the last "@" of the authority,
// the host through parse_host, a decimal port of at most 65535.
struct SpecialUrlAuthority {
    std::string scheme;                 // lower case, without ":"
    std::string username;               // as written; empty when none
    std::string password;               // as written; empty when none
    std::string host;                   // serialised as parse_host gives it
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
};

// None when the text is not such a URL or its authority is refused. With
// NonAsciiDomain::Refuse, text that is not UTF-8, domains outside ASCII and
// labels in the "xn--" form (all of which need the IDNA tables) are refused
// rather than guessed at.
std::optional<SpecialUrlAuthority> parse_special_url_authority(std::string_view input,
                                                               NonAsciiDomain non_ascii = NonAsciiDomain::Refuse);

// An authority without its credentials, split: the host text runs to the
// first ":" outside brackets; a port after it is decimal digits of value at
// most 65535, or empty. None for any other port.
struct HostAndPort {
    std::string_view host;
    bool has_port_separator = false;
    std::optional<std::uint16_t> port;  // none when empty or absent
};
std::optional<HostAndPort> split_host_and_port(std::string_view authority);

}  // namespace qv::url_host
