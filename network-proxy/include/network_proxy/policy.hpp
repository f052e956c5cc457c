#pragma once
// The proxy's one host normaliser and its address predicates. Every host the
// proxy compares with anything (allow and deny globs, the explicit local
// allowlist, credential host bindings, interception hooks, request targets) is
// first passed through `normalize_host`, so all comparisons see one form.
//
// Pure functions: no state, no locks, no failure.

#include <optional>
#include <string>
#include <string_view>

#include "network_proxy/ip_address.hpp"

namespace qv::network_proxy {

// Trims Unicode white space; takes the text inside leading brackets ("[::1]:443"
// gives "::1") or the text before a single ":" ("host:8080" gives "host", ":443"
// the empty text); then lower-cases ASCII letters, drops trailing dots and turns
// the first "%25" after an IP literal into "%" ("fe80::1%25en0" gives
// "fe80::1%en0"). May return the empty text, which callers refuse.
std::string normalize_host(std::string_view host);

// The second half of `normalize_host`: ASCII lower case, trailing dots dropped,
// and the zone separator of an IP literal decoded.
std::string normalize_dns_host_or_ip_literal(std::string_view host);

// The text before the first "%" when that text is an IP literal ("fe80::1" for
// "fe80::1%en0"); none for every other host.
std::optional<std::string_view> unscoped_ip_literal(std::string_view host);

// True for "localhost", an IPv4 literal in 127.0.0.0/8 and the IPv6 literal of
// ::1, each optionally with a zone suffix. Expects a normalised host: the
// comparison with "localhost" is exact. An IPv4-mapped loopback address is not
// loopback here (the non-public test catches it).
bool is_loopback_host(std::string_view host);

// True for the unspecified, loopback, private, shared, link-local,
// documentation, benchmarking, multicast and reserved IPv4 ranges; for ::, ::1,
// fc00::/7, fe80::/10 and ff00::/8; and for IPv4-mapped and IPv4-compatible
// IPv6 addresses whose embedded IPv4 address is non-public.
bool is_non_public_ip(const IpAddress& ip);

// True for the unspecified address: 0.0.0.0, and :: with its IPv4-mapped form
// ::ffff:0.0.0.0 (the IPv4-compatible form of 0.0.0.0 is :: itself). It names
// no destination, yet a socket told to connect to it reaches this host, so
// it is never dialled, whatever the configuration allows.
bool is_unspecified_ip(const IpAddress& ip);

}  // namespace qv::network_proxy
