#pragma once
// How the dialer and the route choice judge a target host text. Pure
// functions: no state, no lookups.
//
// A host text that names an address by itself (a strict IP literal, or a
// numeric form such as "127.1" or "2130706433" that the C library's resolver
// reads as an address without any lookup, see `host_ip_address`) is judged as
// that address everywhere here.

#include <string_view>

#include "network_proxy/ip_address.hpp"

namespace qv::network_proxy {

// True when `host` names a non-public address by itself, or is a name that is
// "localhost" in any case with any number of trailing dots.
bool is_non_public_target(std::string_view host);

// True when the target `host` names exactly `ip`: the same address (same
// family, same octets), or "localhost" for 127.0.0.0/8 or ::1 exactly.
bool target_matches_non_public_addr(std::string_view host, const IpAddress& ip);

// The longest host name accepted, and the longest label, as DNS limits them.
inline constexpr std::size_t MAX_DIALABLE_NAME_LENGTH = 253;
inline constexpr std::size_t MAX_DIALABLE_LABEL_LENGTH = 63;

// True when `host` can be dialled at all: a strict IP literal (no brackets,
// zone or port), or a name of labels made of ASCII letters, digits, "-" and
// "_", separated by single dots. A name may end in one dot (the fully
// qualified form, not counted in its length); it may not start with a dot or
// hold an empty label, a label longer than 63 bytes, or more than 253 bytes.
// Every road refuses anything else as a malformed target before the host
// decision: a text such as "evil.example/.allowed.example" matches the glob
// "*.allowed.example" but names another host once written into a URL.
bool is_dialable_host(std::string_view host);

}  // namespace qv::network_proxy
