#pragma once
// Request targets, read once for every road. The proxied-request reader: the
// host that the policy judges, that the Host field is compared with and that
// is dialled is the one host this parse yields, in its encoded form (a percent
// escape is never decoded, so "127.0.0.%31" cannot be judged as one host and
// dialled as another). The interception pipeline's reader: the path, query and
// authority that its hooks match, and the query decoding of those hooks. Pure
// functions over outside bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qv::network_proxy::http_proxy {

enum class HostKind : std::uint8_t {
    Name = 0,  // a registered name, as sent
    Ipv4 = 1,  // an IPv4 literal
    Ipv6 = 2,  // an IPv6 literal, sent in brackets
};

// host[:port] as it appears in a request line or a Host field.
struct Authority {
    std::string host;  // without brackets
    HostKind kind = HostKind::Name;
    std::optional<std::uint16_t> port;  // the explicit port

    // The host as written in an authority: an IPv6 literal in brackets.
    std::string host_for_uri() const;
    bool operator==(const Authority&) const = default;
};

// A request's target. `port` is the explicit port or the scheme's default.
struct RequestTarget {
    std::optional<std::string> scheme;  // ASCII lower case; absent for an authority-form target
    Authority authority;
    std::uint16_t port = 0;
    std::string rest;  // path, query and fragment of an absolute-form target, as sent

    // "host:port", an IPv6 host in brackets.
    std::string host_port() const;
};

// 80 for http and ws, 443 for https and wss, 1080 for socks5 and socks5h,
// 80 for any other scheme.
std::uint16_t default_port_for_scheme(std::string_view scheme);
// The same table, but none for a scheme outside it.
std::optional<std::uint16_t> known_default_port(std::string_view scheme);

// host[:port]: a registered name (unreserved, sub-delims and percent escapes,
// kept encoded), an IPv4 literal, or an IPv6 literal in brackets; the port one
// to five decimal digits of at most 65535. User information is refused.
Result<Authority> parse_authority(std::string_view text);

// An absolute-form target: scheme "://" authority, then an optional path,
// query or fragment. Fails for origin form ("/path") and asterisk form ("*").
Result<RequestTarget> parse_absolute_form(std::string_view target);

// True for an absolute-form target whose authority carries user information
// ("http://user@host/"): it names a host, but not in a form that is dialled.
bool absolute_form_has_user_info(std::string_view target);

// The target of a CONNECT: authority form, or an absolute form whose scheme
// gives the default port.
Result<RequestTarget> parse_connect_target(std::string_view target);

// What a request forwarded to a unix socket asks for, in origin form: the
// target itself when it is in origin form, else the path and query of an
// absolute-form target ("/" standing in for an empty path); a fragment never
// travels. Fails with "invalid unix socket request path: {}" unless the
// result holds only path and query characters and well-formed escapes.
Result<std::string> unix_socket_request_target(std::string_view target);

inline constexpr std::string_view INVALID_HOST_HEADER = "invalid Host header";
inline constexpr std::string_view HOST_HEADER_MISMATCH = "Host header does not match request target";

// Checks the first Host value of an absolute-form request (`host_value`, none
// when the request has no Host field) against its target; none when accepted,
// else INVALID_HOST_HEADER or HOST_HEADER_MISMATCH. Targets without a scheme
// are accepted.
std::optional<std::string_view> validate_absolute_form_host_header(std::optional<std::string_view> host_value,
                                                                   const RequestTarget& target);

}  // namespace qv::network_proxy::http_proxy

namespace qv::network_proxy {

// The parts of a request target that matching and forwarding read.
struct RequestTargetParts {
    std::string path;                  // without the query; may be empty
    std::optional<std::string> query;  // the text after "?", when there is one
    std::string authority;             // of an absolute-form target; else empty
    bool has_scheme = false;           // absolute form
};

// Splits a request target (origin, absolute, authority or asterisk form).
RequestTargetParts split_request_target(std::string_view target);

// application/x-www-form-urlencoded parsing as the WHATWG URL standard has it:
// sequences split at "&" (empty ones skipped), name and value at the first
// "=", "+" read as a space, percent-escapes decoded, then invalid UTF-8
// replaced by U+FFFD. Pairs in query order.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The body length that a request's Content-Length field values (each a list
// of decimal numbers separated by commas) give: none without any. Fails when
// Transfer-Encoding is present too, or the values are not all the same
// number.
Result<std::optional<std::uint64_t>> body_length_from_fields(const std::vector<std::string_view>& content_lengths,
                                                             bool has_transfer_encoding);

}  // namespace qv::network_proxy
