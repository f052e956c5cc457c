#pragma once
// What the HTTP listener's connection loop hands its roads, and the roads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "network_proxy/request_target.hpp"
#include "network_proxy/http_body.hpp"
#include "network_proxy/network_policy.hpp"
#include "network_proxy/responses.hpp"
#include "network_proxy/runtime.hpp"
#include "network_proxy/upstream.hpp"

namespace qv::network_proxy::http_proxy {

using RequestHead = boost::beast::http::request_header<>;

// What every request of one connection shares. Built once the attribution
// binding has chosen the connection's state.
struct ConnectionContext {
    NetworkProxyState state;
    std::optional<boost::asio::ip::tcp::endpoint> peer;
    std::shared_ptr<NetworkPolicyDecider> policy_decider;
    std::optional<std::string> environment_id;  // the listener's
    // Whether the client has left the connection (ended its side of it);
    // set by the connection loop, called from it. Null: nobody can tell.
    std::function<bool()> client_left = {};
};

// The host-policy step of both HTTP roads: the policy request with a fresh
// disconnect cell, evaluated under the disconnect guard armed at `start`.
boost::asio::awaitable<Result<HostPolicyOutcome>> evaluate_http_host_policy(
    const ConnectionContext& connection, const std::string& host, std::uint16_t port, RequestProtocol protocol,
    const std::optional<std::string>& client, const std::string& method,
    std::chrono::steady_clock::time_point start);

// The non-domain audit event of a mode-guard refusal ("deny").
void emit_mode_guard_denial(const NetworkProxyState& state, const std::string& method,
                            const std::optional<std::string>& client, std::string reason, const std::string& host,
                            std::uint16_t port, RequestProtocol protocol);

// How a tunnel treats its bytes.
enum class ConnectMitmMode : std::uint8_t {
    Disabled = 0,   // forwarded unchanged
    Enabled = 1,    // intercepted
    DetectTls = 2,  // intercepted when the client speaks TLS, else forwarded
};
std::string_view connect_mitm_mode_name(ConnectMitmMode mode);

// What an accepted CONNECT carries to its tunnel.
struct ConnectTunnelContext {
    Authority target;  // host as the client sent it (not normalised)
    std::uint16_t port = 0;
    ConnectMitmMode mitm_mode = ConnectMitmMode::Disabled;
    NetworkMode mode = NetworkMode::Full;
    std::shared_ptr<const MitmState> mitm_state;  // only when mitm_mode is not Disabled

    // "host:port", an IPv6 host in brackets.
    std::string target_text() const;
};

using ConnectAcceptOutcome = std::variant<ConnectTunnelContext, TextResponse>;

// Decides one CONNECT: enabled switch, host policy, network mode, interception
// requirement. A refusal is an answer to send; an acceptance is answered
// "HTTP/1.1 200 OK" with nothing else by the caller.
boost::asio::awaitable<ConnectAcceptOutcome> http_connect_accept(const RequestHead& request,
                                                                 const ConnectionContext& connection);

// Runs the tunnel of an accepted CONNECT to its end. `early_bytes` are what
// the client sent after its CONNECT head before the 200 went out; they reach
// the target first. Logs its failures; never answers over HTTP.
boost::asio::awaitable<void> http_connect_proxy(boost::asio::ip::tcp::socket client, std::string early_bytes,
                                                ConnectTunnelContext tunnel, NetworkProxyState state);

// The plain road's answer: one of its own, or the upstream's.
using PlainAnswer = std::variant<TextResponse, UpstreamResponse>;

// One plain request (anything but CONNECT). `body` is the client's request
// body (null when there is none), `content_length` its declared length.
boost::asio::awaitable<PlainAnswer> http_plain_proxy(RequestHead request, BodyReaderPtr body,
                                                     std::optional<std::uint64_t> content_length,
                                                     const ConnectionContext& connection);

// The plain road's branch for a request with an `x-unix-socket` field, after
// the road's prelude gave the client and the method verdict: enabled switch,
// method verdict, socket allow list, then the request in origin form over the
// socket that matched.
boost::asio::awaitable<PlainAnswer> http_unix_socket_proxy(RequestHead request, BodyReaderPtr body,
                                                           std::optional<std::uint64_t> content_length,
                                                           const ConnectionContext& connection,
                                                           const std::optional<std::string>& client,
                                                           const std::string& method, bool method_allowed);

}  // namespace qv::network_proxy::http_proxy
