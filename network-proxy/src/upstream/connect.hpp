#pragma once
// The connection step of the TCP client: to the origin directly, or through an
// upstream HTTP proxy (absolute form for plain targets, a CONNECT tunnel for
// TLS ones, the hop to the proxy itself over TLS for an "https" proxy); and to
// a fixed unix-domain socket.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "network_proxy/connect_policy.hpp"
#include "network_proxy/upstream.hpp"
#include "upstream/transport.hpp"

namespace qv::network_proxy::upstream {

// Where a request goes, as derived from its absolute target.
struct Target {
    std::string scheme;  // ASCII lower case
    std::string host;    // without brackets
    std::uint16_t port = 0;
    bool tls() const { return scheme == "https" || scheme == "wss"; }
    // "host:port", an IPv6 host in brackets.
    std::string authority() const;
};

// The value of a Proxy-Authorization field for `credentials`.
std::string basic_proxy_authorization(const ProxyCredentials& credentials);

// Dials `target`: through `proxy` when given, else through the target-checked
// `connector`; TLS against `root_store` for a TLS target.
boost::asio::awaitable<Result<TransportPtr>> connect_tcp(const TargetCheckedTcpConnector& connector,
                                                         const TlsRootStore& root_store, const Target& target,
                                                         const std::optional<ProxyAddress>& proxy);

boost::asio::awaitable<Result<TransportPtr>> connect_unix(const std::string& path);

}  // namespace qv::network_proxy::upstream
