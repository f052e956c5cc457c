/*
 * Decides SOCKS5 CONNECT requests and UDP datagrams against the proxy's policy and opens the
 * upstream side of an allowed CONNECT. Both roads build a Road, pass check_switch_and_mode (proxy
 * enabled, then the limited-mode rule) and then check_host. TCP goes on to choose a MITM mode from
 * the network mode, the host's MITM requirement and whether MITM state exists, then returns a MITM
 * variant or dials the target directly. Each refusal is recorded and comes back as a
 * PermissionDenied error, while a failed read comes back as a generic proxy error.
 * Socks5PolicyHandler ties these functions to the server layer through PolicyConnection.
 */
#include "socks5/policy.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "network_proxy/connect_policy.hpp"
#include "network_proxy/policy.hpp"
#include "network_proxy/responses.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

namespace asio = boost::asio;

namespace {

// What the records, audit events and log lines of one decision share.
struct Road {
    // A reference: a Road must not outlive the state it was built from, and each lives only within
    // one call.
    const NetworkProxyState& state;
    std::string host;  // normalised
    std::uint16_t port = 0;
    std::optional<std::string> client;
    RequestProtocol protocol = RequestProtocol::Socks5Tcp;  // as the audit event names it
    std::string_view label;                                 // as the blocked record names it

    // An absent client logs as an empty field.
    std::string client_for_log() const { return client.value_or(""); }
};

// Records one refusal. A failure to record is dropped without a log line:
// the refusal stands all the same.
asio::awaitable<void> record_refusal(const Road& road, std::string_view reason, std::optional<NetworkMode> mode,
                                     std::string_view decision, std::string_view source) {
    // A mode is passed only by the mode guard and the MITM check. Disabled-proxy and host-policy
    // refusals record none.
    BlockedRequest record(BlockedRequestArgs{.host = road.host,
                                             .reason = std::string(reason),
                                             .client = road.client,
                                             .mode = mode,
                                             .protocol = std::string(road.label),
                                             .decision = std::string(decision),
                                             .source = std::string(source),
                                             .port = road.port});
    auto recording = road.state.record_blocked(std::move(record));
    (void)co_await std::move(recording);
}

// A refusal decided here rather than by the host policy: its audit event
// (always "deny"), then its record.
asio::awaitable<void> refuse_non_domain(const Road& road, std::string_view reason, DecisionSource source,
                                        std::optional<NetworkMode> mode) {
    // The audit event goes out before the record, and both come before the caller's log line.
    emit_non_domain_policy_decision_audit_event(road.state,
                                                NonDomainAuditEventArgs{.client_address = road.client,
                                                                        .source = source,
                                                                        .reason = std::string(reason),
                                                                        .host = road.host,
                                                                        .port = road.port,
                                                                        .protocol = road.protocol},
                                                "deny");
    co_await record_refusal(road, reason, mode, "deny", decision_source_word(source));
}

// The error of a refusal: permission denied, with the reason's user message.
std::unexpected<Error> refused(std::string_view reason) {
    // PermissionDenied is what marks a refusal. Failures use IoErrorKind::Other or a plain Error
    // so they never look like one.
    return std::unexpected(Error::io(IoErrorKind::PermissionDenied, std::string(blocked_message(reason))));
}

// Used when a state read fails rather than when policy refuses. It carries no reason and leaves no
// record.
std::unexpected<Error> proxy_error() { return std::unexpected(Error::io(IoErrorKind::Other, "proxy error")); }

// The enabled switch and the network mode, the first two checks of both
// roads. An answer means the road goes on in that mode; an error is the
// road's failure or refusal, already logged, audited and recorded. The
// disabled-proxy warning differs per road; limited mode refuses every port
// on UDP and every port but 443 on TCP, with a warning on TCP only.
asio::awaitable<Result<NetworkMode>> check_switch_and_mode(const Road& road, std::string_view disabled_warning) {
    auto enabled_read = road.state.enabled();
    auto enabled = co_await std::move(enabled_read);
    if (!enabled) {
        // A failed read of the switch decides nothing, so nothing is audited or recorded.
        qv::log::error(SOCKS5_LOG_TARGET, "failed to read enabled state: {}", enabled.error());
        co_return proxy_error();
    }
    if (!*enabled) {
        // This record carries no mode, since none has been read yet.
        co_await refuse_non_domain(road, "proxy_disabled", DecisionSource::ProxyState, std::nullopt);
        qv::log::warn(SOCKS5_LOG_TARGET, "{} (client={}, host={})", disabled_warning, road.client_for_log(), road.host);
        co_return refused("proxy_disabled");
    }
    auto mode_read = road.state.network_mode();
    auto mode = co_await std::move(mode_read);
    if (!mode) {
        qv::log::error(SOCKS5_LOG_TARGET, "failed to evaluate method policy: {}", mode.error());
        co_return proxy_error();
    }
    const bool udp = road.protocol == RequestProtocol::Socks5Udp;
    // In limited mode a TCP CONNECT to port 443 passes and one to port 80 is refused, while every
    // UDP datagram is refused whatever its port.
    if (*mode == NetworkMode::Limited && (udp || road.port != 443)) {
        co_await refuse_non_domain(road, "method_not_allowed", DecisionSource::ModeGuard, NetworkMode::Limited);
        if (!udp) {
            qv::log::warn(SOCKS5_LOG_TARGET,
                          "SOCKS blocked; limited mode only supports HTTPS MITM (client={}, host={}, port={})",
                          road.client_for_log(), road.host, road.port);
        }
        co_return refused("method_not_allowed");
    }
    // The mode is handed back so that the TCP road can choose its MITM mode without reading it
    // again.
    co_return *mode;
}

// The host policy's answer: allowed (neither member set), refused (already
// recorded, not yet logged), or failed (not yet logged).
struct HostAnswer {
    std::optional<HostPolicyBlocked> blocked;
    std::optional<Error> failure;
};

// A failure comes back untouched and unrecorded. A block is recorded with the policy's own verdict
// and source words rather than a fixed "deny", and no mode.
asio::awaitable<HostAnswer> check_host(const Road& road, const std::optional<std::string>& environment_id,
                                      const std::shared_ptr<NetworkPolicyDecider>& decider) {
    const NetworkPolicyRequest request{.host = road.host,
                                       .port = road.port,
                                       .protocol = road.protocol,
                                       .client_address = road.client,
                                       .environment_id = environment_id};
    auto evaluation = evaluate_host_policy(road.state, decider, request);
    auto outcome = co_await std::move(evaluation);
    if (!outcome) co_return HostAnswer{std::nullopt, std::move(outcome.error())};
    // Any outcome other than HostPolicyBlocked counts as allowed.
    if (auto* blocked = std::get_if<HostPolicyBlocked>(&*outcome)) {
        co_await record_refusal(road, blocked->reason, std::nullopt, policy_verdict_word(blocked->decision),
                                decision_source_word(blocked->source));
        co_return HostAnswer{std::move(*blocked), std::nullopt};
    }
    co_return HostAnswer{};
}

}  // namespace

// The trailing return covers a value outside the enumerators, which a switch over an enum can
// still be given.
std::string_view socks_mitm_mode_name(SocksMitmMode mode) {
    switch (mode) {
        case SocksMitmMode::Disabled: return "Disabled";
        case SocksMitmMode::Enabled: return "Enabled";
        case SocksMitmMode::DetectTls: return "DetectTls";
    }
    return "Disabled";
}

std::string socks5_client_text(const asio::ip::tcp::endpoint& client) {
    if (client.address().is_v6()) return fmt::format("[{}]:{}", client.address().to_string(), client.port());
    return fmt::format("{}:{}", client.address().to_string(), client.port());
}

asio::awaitable<Result<Socks5TcpDecision>> decide_socks5_tcp(const socks5::ConnectRequest& request,
                                                             const std::optional<NetworkProxyState>& connection_state,
                                                             const std::optional<std::string>& environment_id,
                                                             const std::shared_ptr<NetworkPolicyDecider>& decider) {
    // The TCP road needs the connection's attributed state. Without it the CONNECT fails before
    // any check, audit or record.
    if (!connection_state) co_return std::unexpected(Error::io(IoErrorKind::Other, "missing state"));
    // The host is normalised once. That text feeds the policy, the records, the logs and the
    // returned decision, while the dial uses the request's own host text.
    const Road road{.state = *connection_state,
                    .host = normalize_host(request.target.host_text()),
                    .port = request.target.port,
                    .client = socks5_client_text(request.client),
                    .protocol = RequestProtocol::Socks5Tcp,
                    .label = "socks5"};
    // A host that normalises to empty is rejected before the switch is read, so nothing is
    // recorded for it.
    if (road.host.empty()) co_return std::unexpected(Error::io(IoErrorKind::InvalidInput, "invalid host"));

    // By now limited mode has already narrowed TCP to port 443.
    auto mode = co_await check_switch_and_mode(road, "SOCKS blocked; proxy disabled");
    if (!mode) co_return std::unexpected(std::move(mode.error()));

    auto host = co_await check_host(road, environment_id, decider);
    if (host.failure) {
        qv::log::error(SOCKS5_LOG_TARGET, "failed to evaluate host: {}", *host.failure);
        // Not an I/O error, so that it can never pass for a refusal.
        co_return std::unexpected(Error("proxy error"));
    }
    if (host.blocked) {
        qv::log::warn(SOCKS5_LOG_TARGET, "SOCKS blocked (client={}, host={}, reason={})", road.client_for_log(),
                      road.host, host.blocked->reason);
        co_return refused(host.blocked->reason);
    }
    qv::log::info(SOCKS5_LOG_TARGET, "SOCKS allowed (client={}, host={}, port={})", road.client_for_log(), road.host,
                  road.port);

    // The requirement is read even in limited mode, where it cannot change the choice, and a
    // failing read still fails the CONNECT.
    auto requirement_read = road.state.host_mitm_requirement(road.host);
    auto requirement = co_await std::move(requirement_read);
    if (!requirement) {
        qv::log::error(SOCKS5_LOG_TARGET, "failed to inspect MITM requirements for {}: {}", road.host,
                       requirement.error());
        co_return proxy_error();
    }
    // Read whatever the mode turns out to be: a failing read fails the CONNECT.
    auto mitm_read = road.state.mitm_state();
    auto mitm = co_await std::move(mitm_read);
    if (!mitm) {
        qv::log::error(SOCKS5_LOG_TARGET, "failed to load MITM state: {}", mitm.error());
        co_return proxy_error();
    }

    const bool https_target = road.port == 443;
    SocksMitmMode mitm_mode = SocksMitmMode::Disabled;
    bool possible = true;
    // Limited mode picks Enabled and needs MITM state. A Tls requirement picks DetectTls and needs
    // state. An Always requirement picks Enabled and needs both state and port 443, so Always on
    // port 22 is refused as mitm_required even with state loaded. Any other requirement stays
    // Disabled and needs nothing.
    if (*mode == NetworkMode::Limited) {
        mitm_mode = SocksMitmMode::Enabled;
        possible = *mitm != nullptr;
    } else if (*requirement == HostMitmRequirement::Tls) {
        mitm_mode = SocksMitmMode::DetectTls;
        possible = *mitm != nullptr;
    } else if (*requirement == HostMitmRequirement::Always) {
        mitm_mode = SocksMitmMode::Enabled;
        possible = https_target && *mitm != nullptr;
    }
    // A MITM that is needed but cannot happen is refused as a mode-guard decision, with the
    // current mode in its audit event and record.
    if (!possible) {
        co_await refuse_non_domain(road, "mitm_required", DecisionSource::ModeGuard, *mode);
        qv::log::warn(SOCKS5_LOG_TARGET,
                      "SOCKS blocked; MITM required to enforce HTTPS policy (client={}, host={}, mode={}, "
                      "host_mitm_requirement={}, https_target={})",
                      road.client_for_log(), road.host, network_mode_name(*mode),
                      host_mitm_requirement_name(*requirement), https_target);
        co_return refused("mitm_required");
    }
    // A direct tunnel carries no MITM state and writes no selection line.
    if (mitm_mode == SocksMitmMode::Disabled) {
        co_return Socks5TcpDecision{.mitm_mode = mitm_mode, .mode = *mode, .host = road.host, .mitm_state = nullptr};
    }
    qv::log::info(SOCKS5_LOG_TARGET, "SOCKS MITM selected (client={}, host={}, port={}, mode={}, mitm_mode={})",
                  road.client_for_log(), road.host, road.port, network_mode_name(*mode),
                  socks_mitm_mode_name(mitm_mode));
    co_return Socks5TcpDecision{.mitm_mode = mitm_mode, .mode = *mode, .host = road.host, .mitm_state = *mitm};
}

// Only a direct connection has a local socket to report. A MITM variant, or a socket whose local
// address cannot be read, answers with the unspecified endpoint. An IPv6 address goes through
// unmap_ipv4 before it is reported.
socks5::Endpoint socks5_bound_address(const Socks5TcpConnection& connection) {
    const auto* direct = std::get_if<Socks5Direct>(&connection);
    if (direct == nullptr) return socks5::unspecified_endpoint();
    boost::system::error_code ec;
    const auto local = direct->stream.local_endpoint(ec);
    if (ec) return socks5::unspecified_endpoint();
    const auto address = local.address();
    const IpAddress ip = address.is_v4() ? IpAddress::v4(address.to_v4().to_bytes())
                                         : socks5::unmap_ipv4(IpAddress::v6(address.to_v6().to_bytes()));
    return socks5::Endpoint{ip, local.port()};
}

// The MITM variants return without dialling and keep the target for the later MITM step, and
// DetectTls also keeps the connection's state. *connection_state is present there, since the
// decision fails without it. Only a Disabled decision dials, through the listener's state.
asio::awaitable<Result<Socks5TcpConnection>> handle_socks5_tcp(const socks5::ConnectRequest& request,
                                                               const std::optional<NetworkProxyState>& connection_state,
                                                               const std::optional<std::string>& environment_id,
                                                               const NetworkProxyState& listener_state,
                                                               const std::shared_ptr<NetworkPolicyDecider>& decider) {
    auto decision = co_await decide_socks5_tcp(request, connection_state, environment_id, decider);
    if (!decision) co_return std::unexpected(std::move(decision.error()));
    switch (decision->mitm_mode) {
        case SocksMitmMode::Enabled:
            co_return Socks5Mitm{request.target, std::move(decision->mitm_state), decision->mode};
        case SocksMitmMode::DetectTls:
            co_return Socks5MitmDetectTls{request.target, std::move(decision->mitm_state), *connection_state,
                                          decision->mode};
        case SocksMitmMode::Disabled: break;
    }

    const std::string& host = decision->host;
    const std::uint16_t port = request.target.port;
    qv::log::info(SOCKS5_LOG_TARGET, "SOCKS upstream dial started (host={}, port={})", host, port);
    // The dial is timed so that both its success and its failure line carry elapsed_ms.
    const auto started = std::chrono::steady_clock::now();
    const TargetCheckedTcpConnector connector(listener_state);
    // The request's own host text is dialled, not the normalised host that the policy checked.
    auto dialling = connector.connect(request.target.host_text(), port);
    auto stream = co_await std::move(dialling);
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!stream) {
        qv::log::warn(SOCKS5_LOG_TARGET, "SOCKS upstream dial failed (host={}, port={}, elapsed_ms={})", host, port,
                      elapsed_ms);
        co_return std::unexpected(std::move(stream.error()));
    }
    qv::log::info(SOCKS5_LOG_TARGET, "SOCKS upstream dial established (host={}, port={}, elapsed_ms={})", host, port,
                  elapsed_ms);
    co_return Socks5Direct{std::move(*stream)};
}

namespace {

// An allowed CONNECT as the server layer holds it until the success reply
// is out.
class PolicyConnection final : public socks5::Connection {
public:
    PolicyConnection(Socks5TcpConnection connection, Socks5StreamStep stream_step)
        : connection_(std::move(connection)), stream_step_(std::move(stream_step)) {}

    // Reads connection_, so it must come before serve, which moves that connection away.
    socks5::Endpoint bound_address() const override { return socks5_bound_address(connection_); }

    // After one call connection_ is left moved-from, since it goes into the stream step.
    asio::awaitable<Result<void>> serve(asio::ip::tcp::socket client) override {
        auto streaming = stream_step_(std::move(client), std::move(connection_));
        co_return co_await std::move(streaming);
    }

private:
    Socks5TcpConnection connection_;
    Socks5StreamStep stream_step_;
};

}  // namespace

Socks5PolicyHandler::Socks5PolicyHandler(std::optional<NetworkProxyState> connection_state,
                                         NetworkProxyState listener_state, std::optional<std::string> environment_id,
                                         std::shared_ptr<NetworkPolicyDecider> decider, Socks5StreamStep stream_step)
    : connection_state_(std::move(connection_state)),
      listener_state_(std::move(listener_state)),
      environment_id_(std::move(environment_id)),
      decider_(std::move(decider)),
      stream_step_(std::move(stream_step)) {}

// Each allowed CONNECT gets its own PolicyConnection with a copy of the stream step, while
// refusals and failures go straight back to the server layer as errors.
asio::awaitable<Result<std::unique_ptr<socks5::Connection>>> Socks5PolicyHandler::connect(
    socks5::ConnectRequest request) {
    auto connection =
        co_await handle_socks5_tcp(request, connection_state_, environment_id_, listener_state_, decider_);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return std::make_unique<PolicyConnection>(std::move(*connection), stream_step_);
}

// Datagrams are checked against the listener's state, not the connection's attributed one.
asio::awaitable<Result<void>> Socks5PolicyHandler::inspect_udp(const socks5::UdpInspection& datagram) {
    co_return co_await inspect_socks5_udp(datagram, environment_id_, listener_state_, decider_);
}

asio::awaitable<Result<void>> inspect_socks5_udp(const socks5::UdpInspection& datagram,
                                                 const std::optional<std::string>& environment_id,
                                                 const NetworkProxyState& state,
                                                 const std::shared_ptr<NetworkPolicyDecider>& decider) {
    // The destination of a datagram is an IP address, so its text form is what is normalised and
    // checked against the host policy.
    const Road road{.state = state,
                    .host = normalize_host(datagram.remote.ip.to_string()),
                    .port = datagram.remote.port,
                    .client = socks5_client_text(datagram.client),
                    .protocol = RequestProtocol::Socks5Udp,
                    .label = "socks5-udp"};
    if (road.host.empty()) co_return std::unexpected(Error::io(IoErrorKind::InvalidInput, "invalid host"));

    auto mode = co_await check_switch_and_mode(road, "SOCKS UDP blocked; proxy disabled");
    if (!mode) co_return std::unexpected(std::move(mode.error()));

    auto host = co_await check_host(road, environment_id, decider);
    if (host.failure) {
        qv::log::error(SOCKS5_LOG_TARGET, "failed to evaluate UDP host: {}", *host.failure);
        // A host-policy failure on this road returns the IoErrorKind::Other proxy error, which
        // still cannot pass for a refusal.
        co_return proxy_error();
    }
    if (host.blocked) {
        qv::log::warn(SOCKS5_LOG_TARGET, "SOCKS UDP blocked (client={}, host={}, reason={})", road.client_for_log(),
                      road.host, host.blocked->reason);
        co_return refused(host.blocked->reason);
    }
    // An empty success lets the datagram through.
    co_return Result<void>{};
}

}  // namespace qv::network_proxy
