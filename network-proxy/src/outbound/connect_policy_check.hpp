#pragma once
// The dialer's per-address check, apart from the dial so that it can be
// exercised for addresses a test must never reach.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "network_proxy/ip_address.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy {

// Whether a dial of the target `host`:`port` may connect to `ip`: false for the
// unspecified address and for an address a deny entry names; true for any other public address, decided
// without touching the configuration; for a non-public address, the live
// `allow_local_binding` switch, else the host decision when the target names
// exactly that address. Errors carry "read network proxy config" or
// "evaluate network proxy target".
boost::asio::awaitable<Result<bool>> target_address_allowed(const NetworkProxyState& state, const std::string& host,
                                                            std::uint16_t port, const IpAddress& ip);

}  // namespace qv::network_proxy
