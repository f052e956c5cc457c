#pragma once
// The proxy's one outbound TCP dialer. Every connection to a target (plain and
// intercepted HTTP requests, CONNECT tunnels, SOCKS5 streams) is dialled here,
// and every address that a dial tries is checked again: the host decision
// judged the target by its name, but the name may resolve to an address it
// never saw. An upstream proxy is no target: see `connect_upstream_proxy`.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "network_proxy/ip_address.hpp"
#include "network_proxy/proxy_address.hpp"
#include "network_proxy/runtime.hpp"
#include "network_proxy/target_host.hpp"

namespace qv::network_proxy {

// The text of the permission-denied error for a refused address.
inline constexpr std::string_view TARGET_REJECTED_MESSAGE = "network target rejected by policy";

// The outer context of every error of a dial.
inline constexpr std::string_view CONNECT_ERROR_CONTEXT = "tcp connector: connect to server";

// The root error of a name dial in which no address connected.
inline constexpr std::string_view NO_ADDRESS_CONNECTED_MESSAGE = "no resolved address could be connected";

// How long a dial waits for one attempt before it starts the next address.
inline constexpr std::chrono::milliseconds HAPPY_EYEBALLS_DELAY{250};

// The time limit of a dial's own name lookup.
inline constexpr std::chrono::seconds CONNECT_LOOKUP_TIMEOUT{10};

// Thread-safety: immutable after construction; any number of dials may run at
// once from any threads.
class TargetCheckedTcpConnector {
public:
    explicit TargetCheckedTcpConnector(NetworkProxyState state);

    // Dials `host` (a name or an IP literal, without brackets) at `port`. The
    // socket is opened on the calling coroutine's executor, close-on-exec and
    // with TCP_NODELAY set.
    //
    // A host that names an address by itself (a strict literal, also when a
    // SOCKS5 client sent it as a domain, or a numeric form such as "127.1")
    // is that one address. Any other host must pass `is_dialable_host` and is
    // resolved through the state's resolver on the bounded lookup pool; its
    // addresses are tried alternating the families, starting the next
    // attempt when one fails or after HAPPY_EYEBALLS_DELAY, and the first
    // connection wins while the others are cancelled.
    //
    // Every address is checked before it is dialled, and exactly the checked
    // address is dialled: the unspecified address (which would reach this
    // host) and an address that a deny entry names are refused, public or
    // not; another public address is dialled without a reload or a lock; a
    // non-public one only when the live configuration allows local binding,
    // or when the target names exactly that address and the host decision
    // for the target answers Allowed.
    //
    // Errors carry CONNECT_ERROR_CONTEXT over their cause, so that the caller
    // does not mistake them for an I/O error of its own: for a single address
    // the cause is that attempt's error (a refusal is an I/O error of kind
    // PermissionDenied with TARGET_REJECTED_MESSAGE; a configuration read
    // failure carries "read network proxy config", a failed host decision
    // "evaluate network proxy target"); for a name the cause is
    // NO_ADDRESS_CONNECTED_MESSAGE, over the last socket error of its attempts
    // when one failed on its socket (no descriptors, refused), over the
    // refusal (TARGET_REJECTED_MESSAGE) when the guard refused every address,
    // or the failure of its lookup.
    boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect(std::string host,
                                                                         std::uint16_t port) const;

    // Dials the upstream proxy at `proxy` itself (its host and port; TLS to
    // it and the CONNECT through it are the caller's), with no per-address
    // check and no read of the state: the address comes from the proxy
    // process's own environment, never from a client, and is often on
    // loopback or a private network. The target reached through the proxy has
    // been judged by the host decision before, and non-public targets never
    // take this road. A name is resolved through the state's resolver on the
    // bounded lookup pool, within CONNECT_LOOKUP_TIMEOUT, and its addresses
    // are tried in turn until one connects; errors carry "resolve upstream
    // proxy" over the lookup's error, or "connect to upstream proxy" over the
    // system's.
    boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_upstream_proxy(
        const ProxyAddress& proxy) const;

    const NetworkProxyState& state() const { return state_; }

private:
    NetworkProxyState state_;
};

// The order in which a dial tries `addresses`: duplicates dropped, families
// alternating, starting with the family of the first address.
std::vector<IpAddress> happy_eyeballs_order(const std::vector<IpAddress>& addresses);

}  // namespace qv::network_proxy
