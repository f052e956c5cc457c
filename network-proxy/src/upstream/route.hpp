#pragma once
// Route choice of the upstream client: where a request goes, and whether it
// goes there directly or through an upstream proxy. In-memory only.

#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>

#include "network_proxy/upstream.hpp"
#include "upstream/connect.hpp"

namespace qv::network_proxy::upstream {

// The target of an absolute request target: scheme, host and port (the
// explicit one, else 80 for "http" and "ws", 443 for "https" and "wss", 1080
// for "socks5" and "socks5h", 80 otherwise). None for any other form.
std::optional<Target> derive_target(std::string_view request_target);

// The upstream proxy for a request, or none for a direct route: without a
// target the `http` proxy, else `all`; never for a non-public target; else
// the proxy for the target's protocol.
std::optional<ProxyAddress> choose_route(const ProxyConfig& config, const std::optional<Target>& target);

// The target as the log lines show it, "<unknown>" without one.
std::string target_log_text(const std::optional<Target>& target);

// The origin form ("/path?query") of an absolute request target: its path and
// query bytes as they are. Any other target is answered unchanged.
std::string origin_form(std::string_view request_target);

// True when the request target or a field name or value holds CR, LF or NUL.
bool has_forbidden_bytes(const boost::beast::http::request_header<>& head);

}  // namespace qv::network_proxy::upstream
