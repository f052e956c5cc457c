/*
 * Decides how a CONNECT request is handled before any tunnel opens. http_connect_accept parses and
 * normalizes the target, refuses hosts that cannot be dialled, checks the enabled state, then runs
 * host policy. It next reads the network mode, MITM state and host MITM requirement to choose a
 * MITM mode. Each refusal records a blocked request and returns a text answer; success returns a
 * ConnectTunnelContext for the tunnel code. Because of this order, a disabled proxy or a policy
 * denial is answered before any MITM state is read.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "http_proxy/answers.hpp"
#include "http_proxy/headers.hpp"
#include "http_proxy/roads.hpp"
#include "network_proxy/connect_policy.hpp"
#include "network_proxy/ip_address.hpp"
#include "network_proxy/policy.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::http_proxy {

namespace http = boost::beast::http;

std::string_view connect_mitm_mode_name(ConnectMitmMode mode) {
    switch (mode) {
        case ConnectMitmMode::Disabled: return "Disabled";
        case ConnectMitmMode::Enabled: return "Enabled";
        case ConnectMitmMode::DetectTls: return "DetectTls";
    }
    // Reached only for a value outside the enum's three cases.
    return "Disabled";
}

std::string ConnectTunnelContext::target_text() const { return fmt::format("{}:{}", target.host_for_uri(), port); }

boost::asio::awaitable<ConnectAcceptOutcome> http_connect_accept(const RequestHead& request,
                                                                 const ConnectionContext& connection) {
    // The start time is passed to the policy evaluation.
    const auto start = std::chrono::steady_clock::now();
    const NetworkProxyState& state = connection.state;

    const std::string_view raw_target(request.target().data(), request.target().size());
    auto target = parse_connect_target(raw_target);
    if (!target) {
        log::warn(HTTP_PROXY_LOG_TARGET, "CONNECT missing authority: {}", target.error().message());
        // The parse error is logged; the client gets only "missing authority" with a 400.
        co_return text_response(http::status::bad_request, "missing authority");
    }
    // An IPv6 target is written in its standard text form from here on (the
    // policy, the log lines and the tunnel alike), however the client spelled it.
    if (target->authority.kind == HostKind::Ipv6) {
        // Two spellings of one IPv6 address therefore produce the same host string for policy and
        // logging.
        if (const auto ip = parse_ip_literal(target->authority.host)) target->authority.host = ip->to_string();
    }
    const std::string host = normalize_host(target->authority.host);
    // A host that cannot be dialled as written is refused before anything,
    // the policy's lookup included, sees it.
    if (host.empty() || !is_dialable_host(target->authority.host)) {
        co_return text_response(http::status::bad_request, "invalid host");
    }
    const std::uint16_t port = target->port;
    const auto client = client_addr(connection.peer);
    // Log lines show an empty client when the peer address is unavailable.
    const std::string client_text = client.value_or("");

    auto enabled = co_await state.enabled();
    // Failing to read the state is a 500, which is distinct from a disabled proxy's 503.
    if (!enabled) co_return internal_error("failed to read enabled state", enabled.error());
    if (!*enabled) {
        log::warn(HTTP_PROXY_LOG_TARGET, "CONNECT blocked; proxy disabled (client={}, host={})", client_text, host);
        co_return co_await proxy_disabled_response(state, host, port, client, "CONNECT",
                                                   RequestProtocol::HttpsConnect, std::nullopt);
    }

    auto outcome = co_await evaluate_http_host_policy(connection, host, port, RequestProtocol::HttpsConnect, client,
                                                      "CONNECT", start);
    if (!outcome) {
        log::error(HTTP_PROXY_LOG_TARGET, "failed to evaluate host for CONNECT {}: {}", host,
                   outcome.error().message());
        co_return text_response(http::status::internal_server_error, "error");
    }
    // A policy refusal is recorded with the label "http-connect" and the policy's own decision and
    // source words, then answered as a text 403.
    if (const auto* blocked = std::get_if<HostPolicyBlocked>(&*outcome)) {
        const BlockDetails details{blocked->decision, blocked->source, RequestProtocol::HttpsConnect, port};
        BlockedRequestArgs record;
        record.host = host;
        record.reason = blocked->reason;
        record.protocol = "http-connect";
        record.client = client;
        record.method = "CONNECT";
        record.decision = std::string(policy_verdict_word(blocked->decision));
        record.source = std::string(decision_source_word(blocked->source));
        record.port = port;
        (void)co_await state.record_blocked(BlockedRequest(std::move(record)));
        log::warn(HTTP_PROXY_LOG_TARGET, "CONNECT blocked (client={}, host={}, reason={})", client_text, host,
                  blocked->reason);
        co_return blocked_text_with_details(blocked->reason, details);
    }
    // This line is logged before the MITM checks, so a later mitm_required refusal follows an
    // "allowed" line.
    log::info(HTTP_PROXY_LOG_TARGET, "CONNECT allowed (client={}, host={})", client_text, host);

    auto mode = co_await state.network_mode();
    if (!mode) co_return internal_error("failed to read network mode", mode.error());
    auto mitm_state = co_await state.mitm_state();
    if (!mitm_state) {
        log::error(HTTP_PROXY_LOG_TARGET, "failed to load MITM state: {}", mitm_state.error().message());
        co_return text_response(http::status::internal_server_error, "error");
    }
    // All three values are read before deciding, and a failure in any one answers 500.
    auto requirement = co_await state.host_mitm_requirement(host);
    if (!requirement) {
        log::error(HTTP_PROXY_LOG_TARGET, "failed to inspect MITM requirements for {}: {}", host,
                   requirement.error().message());
        co_return text_response(http::status::internal_server_error, "error");
    }

    ConnectMitmMode mitm_mode = ConnectMitmMode::Disabled;
    bool needs_mitm_state = false;
    // Limited mode or an Always requirement forces interception and needs MITM state. A Tls
    // requirement in any other mode gives DetectTls, which this check does not require state for.
    // Anything else tunnels without interception.
    if (*mode == NetworkMode::Limited || *requirement == HostMitmRequirement::Always) {
        mitm_mode = ConnectMitmMode::Enabled;
        needs_mitm_state = true;
    } else if (*requirement == HostMitmRequirement::Tls) {
        mitm_mode = ConnectMitmMode::DetectTls;
    }

    // Only a required interception with no MITM state is refused here. The refusal comes from the
    // mode guard and, unlike a policy refusal, its record carries the network mode.
    if (needs_mitm_state && !*mitm_state) {
        emit_mode_guard_denial(state, "CONNECT", client, "mitm_required", host, port, RequestProtocol::HttpsConnect);
        const BlockDetails details{PolicyVerdict::Deny, DecisionSource::ModeGuard, RequestProtocol::HttpsConnect, port};
        BlockedRequestArgs record;
        record.host = host;
        record.reason = "mitm_required";
        record.protocol = "http-connect";
        record.client = client;
        record.method = "CONNECT";
        record.mode = *mode;
        record.decision = "deny";
        record.source = "mode_guard";
        record.port = port;
        (void)co_await state.record_blocked(BlockedRequest(std::move(record)));
        log::warn(HTTP_PROXY_LOG_TARGET,
                  "CONNECT blocked; MITM required to enforce HTTPS policy (client={}, host={}, mode={}, "
                  "host_mitm_requirement={})",
                  client_text, host, network_mode_name(*mode), host_mitm_requirement_name(*requirement));
        co_return blocked_text_with_details("mitm_required", details);
    }

    ConnectTunnelContext tunnel;
    tunnel.target = std::move(target->authority);
    tunnel.port = port;
    tunnel.mitm_mode = mitm_mode;
    tunnel.mode = *mode;
    // The MITM state travels only when interception may happen; a Disabled tunnel carries none.
    if (mitm_mode != ConnectMitmMode::Disabled) tunnel.mitm_state = std::move(*mitm_state);
    co_return tunnel;
}

}  // namespace qv::network_proxy::http_proxy
