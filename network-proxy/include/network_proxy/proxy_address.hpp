#pragma once
// Addresses of upstream proxies as the proxy process's environment gives them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qv::network_proxy {

// User name and password of an upstream proxy, percent-decoded.
struct ProxyCredentials {
    std::string user;
    std::string password;
    bool operator==(const ProxyCredentials&) const = default;
};

// One upstream proxy: "[scheme://][user[:password]@]host[:port]".
struct ProxyAddress {
    std::optional<std::string> scheme;  // ASCII lower case; absent when the text had none
    std::optional<ProxyCredentials> credentials;
    std::string host;  // a name or an IP literal, IPv6 without brackets
    std::uint16_t port = 0;

    // True when the proxy itself is reached over TLS ("https").
    bool is_tls() const { return scheme == "https"; }
    // "host:port", an IPv6 host in brackets; never the credentials.
    std::string host_port() const;
    bool operator==(const ProxyAddress&) const = default;
};

// Parses an upstream-proxy address. Without a port the scheme's default is
// taken (80 for "http", 443 for "https"); neither is an error. The error text
// describes the defect and never repeats the input, which may hold a password.
Result<ProxyAddress> parse_proxy_address(std::string_view text);

}  // namespace qv::network_proxy
