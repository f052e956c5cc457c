/*
 * Decides whether a proxied request to a host may proceed and records each decision it reaches as
 * a structured audit log event. evaluate_host_policy asks the proxy state for a baseline verdict
 * and consults the optional decider only when the host is merely not on the allow list. It then
 * emits one audit event with the outcome, source and reason. The word functions supply the fixed
 * lowercase spellings used in these events, and emit_non_domain_policy_decision_audit_event lets
 * other checks log events of the same shape.
 */
#include "network_proxy/network_policy.hpp"

#include <chrono>
#include <ctime>

#include "base/log.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

// Every enumerator returns from inside the switch, so the trailing return only handles a value
// outside the enum.
std::string_view request_protocol_word(RequestProtocol protocol) {
    switch (protocol) {
        case RequestProtocol::Http: return "http";
        case RequestProtocol::HttpsConnect: return "https_connect";
        case RequestProtocol::Socks5Tcp: return "socks5_tcp";
        case RequestProtocol::Socks5Udp: return "socks5_udp";
    }
    return "http";
}

std::string_view decision_source_word(DecisionSource source) {
    switch (source) {
        case DecisionSource::BaselinePolicy: return "baseline_policy";
        case DecisionSource::ModeGuard: return "mode_guard";
        case DecisionSource::ProxyState: return "proxy_state";
        case DecisionSource::Decider: return "decider";
    }
    return "baseline_policy";
}

// Any verdict other than Ask is spelled "deny".
std::string_view policy_verdict_word(PolicyVerdict verdict) { return verdict == PolicyVerdict::Ask ? "ask" : "deny"; }

std::string_view policy_scope_word(PolicyScope scope) {
    return scope == PolicyScope::NonDomain ? "non_domain" : "domain";
}

namespace {

// RFC 3339 in UTC with milliseconds, truncated: 2026-03-01T08:09:10.042Z.
std::string audit_timestamp() {
    auto now = std::chrono::system_clock::now();
    // Flooring to milliseconds and then to seconds gives the whole seconds for gmtime_r and the
    // leftover 0 to 999 milliseconds for the fraction.
    auto millis = std::chrono::floor<std::chrono::milliseconds>(now);
    auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
    std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    // gmtime_r fills the caller's tm instead of a shared static buffer, so concurrent calls do not
    // clash.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, (millis - seconds).count());
}

}  // namespace

void emit_policy_audit_event(const NetworkProxyState& state, const PolicyAuditEventArgs& args) {
    // Returns before any field is built, and before the clock is read, when the audit target is
    // not logging at Info.
    if (!qv::log::enabled(qv::log::Level::Info, AUDIT_LOG_TARGET)) return;
    const NetworkProxyAuditMetadata& meta = state.audit_metadata();
    std::vector<qv::log::Field> fields;
    // 22 is the most fields the calls below can add: two event fields, nine optional metadata
    // fields and eleven request and policy fields.
    fields.reserve(22);
    auto put = [&](std::string_view name, qv::log::FieldValue value) {
        fields.push_back({std::string(name), std::move(value)});
    };
    // A missing optional value leaves its field out entirely. Method and client address, by
    // contrast, fall back to "none" and "unknown".
    auto put_optional = [&](std::string_view name, const std::optional<std::string>& value) {
        if (value) put(name, *value);
    };
    put("event.name", std::string(POLICY_DECISION_EVENT_NAME));
    put("event.timestamp", audit_timestamp());
    put_optional("conversation.id", meta.conversation_id);
    put_optional("app.version", meta.app_version);
    put_optional("auth_mode", meta.auth_mode);
    put_optional("originator", meta.originator);
    put_optional("user.account_id", meta.user_account_id);
    put_optional("user.email", meta.user_email);
    put_optional("terminal.type", meta.terminal_type);
    put_optional("model", meta.model);
    put_optional("slug", meta.slug);
    put("network.policy.scope", std::string(args.scope));
    put("network.policy.decision", std::string(args.decision));
    put("network.policy.source", std::string(args.source));
    put("network.policy.reason", args.reason);
    put("network.transport.protocol", std::string(request_protocol_word(args.protocol)));
    put("server.address", args.host);
    put("server.port", args.port);
    put("http.request.method", args.method.value_or("none"));
    put("client.address", args.client_address.value_or("unknown"));
    put_optional("execution.id", args.execution_id);
    put("network.policy.override", args.policy_override);
    // The message text is empty, because all of the event's content is in the fields.
    qv::log::emit(qv::log::Level::Info, AUDIT_LOG_TARGET, std::string(), std::move(fields));
}

void emit_non_domain_policy_decision_audit_event(const NetworkProxyState& state, const NonDomainAuditEventArgs& args,
                                                 std::string_view decision) {
    // Non-domain events always carry the state's execution id and the non-domain scope, and never
    // mark an override.
    emit_policy_audit_event(state, PolicyAuditEventArgs{
                                       .method = args.method,
                                       .client_address = args.client_address,
                                       .execution_id = state.execution_id(),
                                       .scope = policy_scope_word(PolicyScope::NonDomain),
                                       .decision = decision,
                                       .source = decision_source_word(args.source),
                                       .reason = args.reason,
                                       .host = args.host,
                                       .port = args.port,
                                       .protocol = args.protocol,
                                       .policy_override = false,
                                   });
}

boost::asio::awaitable<Result<HostPolicyOutcome>> evaluate_host_policy(const NetworkProxyState& state,
                                                                       const std::shared_ptr<NetworkPolicyDecider>& decider,
                                                                       const NetworkPolicyRequest& request) {
    // Read once up front, so the decider request and the audit event carry the same execution id.
    std::optional<std::string> execution_id = state.execution_id();
    auto verdict = co_await state.host_blocked(request.host, request.port);
    // A failed baseline lookup returns its error and emits no audit event.
    if (!verdict) co_return std::unexpected(std::move(verdict.error()));

    // The defaults describe a request allowed by the baseline policy. Each blocking branch
    // overwrites outcome, decision and reason.
    HostPolicyOutcome outcome = HostPolicyAllowed{};
    std::string_view decision = "allow";
    std::string_view source = decision_source_word(DecisionSource::BaselinePolicy);
    std::string reason = "allow";
    bool policy_override = false;

    switch (*verdict) {
        case HostVerdict::Allowed:
            break;
        case HostVerdict::Denied:
        case HostVerdict::NotAllowedLocal:
            reason = std::string(host_verdict_reason(*verdict));
            outcome = HostPolicyBlocked{reason, PolicyVerdict::Deny, DecisionSource::BaselinePolicy};
            decision = "deny";
            break;
        case HostVerdict::NotAllowed:
            reason = "not_allowed";
            // With no decider, a host that is merely not allowed is denied outright by the
            // baseline policy.
            if (!decider) {
                outcome = HostPolicyBlocked{reason, PolicyVerdict::Deny, DecisionSource::BaselinePolicy};
                decision = "deny";
                break;
            }
            // The decider receives a copy in which the state's environment id is filled in only if
            // the request has none, and the execution id is always replaced by the state's.
            NetworkPolicyRequest copy = request;
            if (!copy.environment_id) copy.environment_id = state.environment_id();
            copy.execution_id = execution_id;
            DeciderAnswer answer = co_await decider->decide(std::move(copy));
            source = decision_source_word(DecisionSource::Decider);
            // An allow from the decider keeps decision "allow" and reason "not_allowed" but marks
            // the event as an override. The audit therefore shows that the baseline alone would
            // have blocked the request.
            if (std::holds_alternative<DeciderAllow>(answer)) {
                policy_override = true;
            } else {
                auto& deny = std::get<DeciderDeny>(answer);
                // An Ask verdict is logged as "ask" and anything else as "deny".
                decision = policy_verdict_word(deny.verdict);
                // The reason is copied before deny.reason is moved into the outcome. In the other
                // order, the event would log a moved-from string.
                reason = deny.reason;
                outcome = HostPolicyBlocked{std::move(deny.reason), deny.verdict, DecisionSource::Decider};
            }
            break;
    }

    emit_policy_audit_event(state, PolicyAuditEventArgs{
                                       .method = request.method,
                                       .client_address = request.client_address,
                                       .execution_id = std::move(execution_id),
                                       .scope = policy_scope_word(PolicyScope::Domain),
                                       .decision = decision,
                                       .source = source,
                                       .reason = std::move(reason),
                                       .host = request.host,
                                       .port = request.port,
                                       .protocol = request.protocol,
                                       .policy_override = policy_override,
                                   });
    co_return outcome;
}

}  // namespace qv::network_proxy
