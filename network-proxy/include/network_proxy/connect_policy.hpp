#pragma once
// The proxy's one outbound TCP dialer. Every connection to a target (plain and
// intercepted HTTP requests, CONNECT tunnels, SOCKS5 streams) is dialled here,
// and every address that a dial tries is checked again: the host decision
// judged the target by its name, but the name may resolve to an address it
// never saw.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "network_proxy/ip_address.hpp"
#include "network_proxy/runtime.hpp"

namespace qv::network_proxy {

// The text of the permission-denied error for a refused address.
inline constexpr std::string_view TARGET_REJECTED_MESSAGE = "network target rejected by policy";

// Thread-safety: immutable after construction; any number of dials may run at
// once from any threads.
class TargetCheckedTcpConnector {
public:
    explicit TargetCheckedTcpConnector(NetworkProxyState state);

    // Dials `host` (a name or an IP literal, without brackets) at `port`. The
    // socket is opened on the calling coroutine's executor, close-on-exec and
    // with TCP_NODELAY set. A refused address is an I/O error of kind
    // PermissionDenied with TARGET_REJECTED_MESSAGE.
    boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect(std::string host,
                                                                         std::uint16_t port) const;

    const NetworkProxyState& state() const { return state_; }

private:
    NetworkProxyState state_;
};

// True when `host` is a non-public IP literal or a name that is "localhost"
// (any case, any number of trailing dots).
bool is_non_public_target(std::string_view host);

// True when the target `host` names exactly `ip`: the same literal, or
// "localhost" for a loopback address.
bool target_matches_non_public_addr(std::string_view host, const IpAddress& ip);

// True when `host` can be dialled at all: an IP literal, or a name of letter,
// digit, hyphen and underscore labels separated by dots. Every road refuses
// anything else as a malformed target before the host decision.
bool is_dialable_host(std::string_view host);

}  // namespace qv::network_proxy
