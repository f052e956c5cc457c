/*
 * Builds the HTTP listener's own answers: a JSON 403 for refusals, a text 403 for CONNECT
 * refusals, a logged 500 for internal failures, and a 503 for the disabled proxy. The 503 path
 * first emits an audit event and records the refusal through the proxy state, then answers.
 */
#include "http_proxy/answers.hpp"

#include "base/log.hpp"
#include "core/json_text.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::http_proxy {

namespace http = boost::beast::http;

std::string json_blocked_body(std::string_view host, std::string_view reason,
                              const std::optional<BlockDetails>& details) {
    // Fields come out in call order, and the details add five more after "reason".
    JsonObjectWriter json;
    json.string("status", "blocked");
    json.string("host", host);
    json.string("reason", reason);
    if (details) {
        json.string("decision", policy_verdict_word(details->decision));
        json.string("source", decision_source_word(details->source));
        json.string("protocol", request_protocol_word(details->protocol));
        json.number("port", details->port);
        json.string("message", blocked_message(reason));
    }
    return std::move(json).finish();
}

// The writer always produces valid JSON (invalid UTF-8 is replaced) and the
// header values are fixed visible ASCII, so neither fallback of a generic
// builder can be reached here.
TextResponse json_blocked(std::string_view host, std::string_view reason, const std::optional<BlockDetails>& details) {
    // The 11 is HTTP/1.1 in Beast's version numbering.
    TextResponse response{http::status::forbidden, 11};
    response.set("content-type", "application/json");
    response.set("x-proxy-error", blocked_header_value(reason));
    response.body() = json_blocked_body(host, reason, details);
    // Sets content-length from the body just assigned, so the body must be set first.
    response.prepare_payload();
    return response;
}

TextResponse blocked_text_with_details(std::string_view reason, const BlockDetails&) {
    // The details are accepted but unused; the answer depends on the reason alone.
    return blocked_text_response(reason);
}

TextResponse internal_error(std::string_view context, const Error& error) {
    log::error(HTTP_PROXY_LOG_TARGET, "{}: {}", context, error.message());
    // The client sees only "error"; the context and message go to the log.
    return text_response(http::status::internal_server_error, "error");
}

boost::asio::awaitable<TextResponse> proxy_disabled_response(
    const NetworkProxyState& state, std::string host, std::uint16_t port, std::optional<std::string> client,
    std::optional<std::string> method, RequestProtocol protocol,
    std::optional<std::pair<std::string, std::uint16_t>> audit_endpoint_override) {
    NonDomainAuditEventArgs audit;
    audit.method = method;
    audit.client_address = client;
    audit.source = DecisionSource::ProxyState;
    audit.reason = "proxy_disabled";
    // The audit event may name the override endpoint, but the blocked record below always keeps
    // the request's own host and port.
    audit.host = audit_endpoint_override ? audit_endpoint_override->first : host;
    audit.port = audit_endpoint_override ? audit_endpoint_override->second : port;
    audit.protocol = protocol;
    emit_non_domain_policy_decision_audit_event(state, audit, "deny");

    BlockedRequestArgs record;
    record.host = std::move(host);
    record.reason = "proxy_disabled";
    record.protocol = std::string(request_protocol_word(protocol));
    record.client = std::move(client);
    record.method = std::move(method);
    record.decision = "deny";
    record.source = "proxy_state";
    record.port = port;
    (void)co_await state.record_blocked(BlockedRequest(std::move(record)));
    co_return text_response(http::status::service_unavailable, "network proxy is disabled");
}

}  // namespace qv::network_proxy::http_proxy
