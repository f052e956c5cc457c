#pragma once
// The policy steps of the SOCKS5 roads: the decision on a CONNECT, and the
// inspection of every datagram the UDP relay carries. Each refusal is audited
// (the host policy audits its own), recorded on the state, logged, and
// answered with a permission-denied error whose text is the user message, so
// that the server layer replies 0x02 (CONNECT) or ends the association (UDP).
//
// Only normalised hosts and addresses reach records and log lines: a target
// name the client sent is checked as dialable text by the server layer before
// it gets here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "network_proxy/network_policy.hpp"
#include "network_proxy/runtime.hpp"
#include "socks5/server.hpp"

namespace qv::network_proxy {

inline constexpr std::string_view SOCKS5_LOG_TARGET = "lumex_network_proxy::socks5";

// How one CONNECT is carried.
enum class SocksMitmMode : std::uint8_t {
    Disabled = 0,   // dial the target and pipe the bytes
    Enabled = 1,    // run the interception session on the client connection
    DetectTls = 2,  // intercept when the client speaks TLS, else dial and pipe
};

// "Disabled", "Enabled" or "DetectTls", as log messages print it.
std::string_view socks_mitm_mode_name(SocksMitmMode mode);

// The client's socket address as records and log lines write it:
// "a.b.c.d:port", or "[v6]:port".
std::string socks5_client_text(const boost::asio::ip::tcp::endpoint& client);

// An allowed CONNECT, before anything is dialled.
struct Socks5TcpDecision {
    SocksMitmMode mitm_mode = SocksMitmMode::Disabled;
    NetworkMode mode = NetworkMode::Full;
    std::string host;                             // normalised
    std::shared_ptr<const MitmState> mitm_state;  // set for Enabled and DetectTls
};

// The decision on one CONNECT, against `connection_state` (the state the
// attribution binding gave the connection). In this order: no state fails
// with "missing state"; a target that normalises to nothing fails with
// "invalid host"; the enabled switch; limited mode refuses every port but
// 443; the host policy (protocol "socks5_tcp"); then the interception mode
// from the network mode and the host's requirement, refused with
// "mitm_required" when it needs a MITM state that is not there (or, for a
// host with hooks, a port other than 443). A state read that fails logs an
// ERROR naming the step and fails with "proxy error".
boost::asio::awaitable<Result<Socks5TcpDecision>> decide_socks5_tcp(
    const socks5::ConnectRequest& request, const std::optional<NetworkProxyState>& connection_state,
    const std::optional<std::string>& environment_id, const std::shared_ptr<NetworkPolicyDecider>& decider);

// The forms of an allowed CONNECT, as the stream step takes them over.
struct Socks5Direct {
    boost::asio::ip::tcp::socket stream;  // the dialled target
};
struct Socks5Mitm {
    socks5::Target target;  // exactly as the client sent it
    std::shared_ptr<const MitmState> mitm_state;
    NetworkMode mode;
};
struct Socks5MitmDetectTls {
    socks5::Target target;  // exactly as the client sent it
    std::shared_ptr<const MitmState> mitm_state;
    NetworkProxyState state;  // the connection state, for the plain dial when the client does not speak TLS
    NetworkMode mode;
};
using Socks5TcpConnection = std::variant<Socks5Direct, Socks5Mitm, Socks5MitmDetectTls>;

// The bound address of the success reply: the dialled stream's local address
// (0.0.0.0:0 when it cannot be read), and 0.0.0.0:0 for the forms that have
// dialled nothing yet.
socks5::Endpoint socks5_bound_address(const Socks5TcpConnection& connection);

// The CONNECT step: `decide_socks5_tcp`, then for the interception modes the
// deferred form, and otherwise a dial of the target as the client sent it
// through a TargetCheckedTcpConnector over `listener_state` (never through an
// upstream proxy). A failed dial fails with the connector's error unchanged,
// which is not an I/O error at its outermost level (reply 0x05).
boost::asio::awaitable<Result<Socks5TcpConnection>> handle_socks5_tcp(
    const socks5::ConnectRequest& request, const std::optional<NetworkProxyState>& connection_state,
    const std::optional<std::string>& environment_id, const NetworkProxyState& listener_state,
    const std::shared_ptr<NetworkPolicyDecider>& decider);

// The inspection of one relayed datagram against the listener's `state`,
// with the datagram's remote end as host and port. In this order: an empty
// host fails with "invalid host"; the enabled switch; limited mode refuses
// every datagram (without a log line); the host policy (protocol
// "socks5_udp"). Success means relay it unchanged.
boost::asio::awaitable<Result<void>> inspect_socks5_udp(const socks5::UdpInspection& datagram,
                                                        const std::optional<std::string>& environment_id,
                                                        const NetworkProxyState& state,
                                                        const std::shared_ptr<NetworkPolicyDecider>& decider);

// The stream step: carries an allowed CONNECT's traffic once the success
// reply is out, owning the client connection from then on.
using Socks5StreamStep = std::function<boost::asio::awaitable<Result<void>>(boost::asio::ip::tcp::socket client,
                                                                           Socks5TcpConnection connection)>;

// The steps of one SOCKS5 client connection, as the server layer calls them:
// `handle_socks5_tcp` over the connection state (from the attribution
// binding) and `inspect_socks5_udp` over the listener state. Owns copies of
// everything, so a CONNECT step left behind by the time limit stays valid.
class Socks5PolicyHandler final : public socks5::Handler {
public:
    Socks5PolicyHandler(std::optional<NetworkProxyState> connection_state, NetworkProxyState listener_state,
                        std::optional<std::string> environment_id, std::shared_ptr<NetworkPolicyDecider> decider,
                        Socks5StreamStep stream_step);

    boost::asio::awaitable<Result<std::unique_ptr<socks5::Connection>>> connect(
        socks5::ConnectRequest request) override;
    boost::asio::awaitable<Result<void>> inspect_udp(const socks5::UdpInspection& datagram) override;

private:
    std::optional<NetworkProxyState> connection_state_;
    NetworkProxyState listener_state_;
    std::optional<std::string> environment_id_;
    std::shared_ptr<NetworkPolicyDecider> decider_;
    Socks5StreamStep stream_step_;
};

}  // namespace qv::network_proxy
