#pragma once
// The part of WHATWG URL parsing the builder needs to find loopback proxy
// ports: scheme, host (as the standard serialises it) and port. Special
// schemes (http, https, ws, wss, ftp, file) get a parsed host: percent-decoded,
// ASCII lower-cased, and IPv4 in any of its numeric forms ("127.1",
// "0x7f.0.0.1") turned into dotted decimal; other schemes keep the host text
// as written (an opaque host), so "127.1" there is a name, not an address.
// Non-ASCII domain names are kept as they are rather than mapped through IDNA;
// they can never compare equal to a loopback name, which errs on the side of
// granting nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::sandboxing {

struct ParsedProxyUrl {
    std::string scheme;               // ASCII lower case
    std::optional<std::string> host;  // serialised; IPv6 in brackets; none when the URL has no authority
    std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default port
};

// None when the text is not a valid absolute URL.
std::optional<ParsedProxyUrl> parse_proxy_url(std::string_view text);

// The port a child would use to reach a proxy on this machine: for a value
// naming localhost, 127.0.0.1 or [::1], the explicit port, else the scheme's
// usual one (1080 for SOCKS, 443 for https, 80 otherwise). A value without
// "://" is read as an http URL. None for blank values, values that do not
// parse or have no host, and hosts that are not loopback.
std::optional<std::uint16_t> loopback_proxy_port(std::string_view value);

}  // namespace qv::sandboxing
