/*
 * Runs the host policy check for one HTTP request and records mode-guard refusals. The
 * connection's environment and the request's host, port, protocol, client address and method go
 * into a NetworkPolicyRequest, which is evaluated against the connection's state and decider. The
 * mode-guard path records a deny decision as a non-domain audit event instead of asking the
 * policy.
 */
#include "http_proxy/roads.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::http_proxy {

boost::asio::awaitable<Result<HostPolicyOutcome>> evaluate_http_host_policy(
    const ConnectionContext& connection, const std::string& host, std::uint16_t port, RequestProtocol protocol,
    const std::optional<std::string>& client, const std::string& method,
    std::chrono::steady_clock::time_point start) {
    // The same disconnect object is placed in the request and also wraps the evaluation's await,
    // timed from `start`.
    NetworkRequestDisconnect disconnect;
    NetworkPolicyRequest request;
    request.host = host;
    request.port = port;
    request.protocol = protocol;
    request.client_address = client;
    request.method = method;
    request.environment_id = connection.environment_id;
    request.disconnect = disconnect;
    co_return co_await disconnect.track_http_request(
        start, evaluate_host_policy(connection.state, connection.policy_decider, request));
}

void emit_mode_guard_denial(const NetworkProxyState& state, const std::string& method,
                            const std::optional<std::string>& client, std::string reason, const std::string& host,
                            std::uint16_t port, RequestProtocol protocol) {
    NonDomainAuditEventArgs audit;
    audit.method = method;
    audit.client_address = client;
    audit.source = DecisionSource::ModeGuard;
    audit.reason = std::move(reason);
    audit.host = host;
    audit.port = port;
    audit.protocol = protocol;
    // Source and decision are fixed here: every call records ModeGuard with "deny".
    emit_non_domain_policy_decision_audit_event(state, audit, "deny");
}

}  // namespace qv::network_proxy::http_proxy
