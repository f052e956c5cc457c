/*
 * Decides one non-CONNECT proxy request and, if it passes, forwards it upstream. The request goes
 * through a fixed chain of checks: method verdict, then the unix-socket branch, absolute-form
 * target, dialable host, Host field agreement, enabled switch, host policy, interception
 * requirement, and finally the method refusal. Each refusal ends the coroutine with a text or JSON
 * answer, and policy and mode-guard blocks are first recorded on the connection's shared state.
 * Only a request that passes every check gets credentials injected, loses its hop-by-hop fields,
 * has its target rebuilt from the single parse, and is served by a direct or environment-proxy
 * upstream client.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "http_proxy/answers.hpp"
#include "http_proxy/headers.hpp"
#include "http_proxy/roads.hpp"
#include "network_proxy/connect_policy.hpp"
#include "network_proxy/policy.hpp"
#include "network_proxy/upstream.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::http_proxy {

namespace http = boost::beast::http;

namespace {

// The first Host value as a log shows it.
std::string host_header_for_log(const RequestHead& request) {
    // Only the first Host field is read; when there are several, the others never appear in the
    // log.
    const auto it = request.find(http::field::host);
    if (it == request.end()) return "<missing>";
    for (unsigned char c : it->value()) {
        // One control or non-ASCII byte makes the whole value show as "<missing>", so raw header
        // bytes never reach a log line.
        if (c < 0x20 || c > 0x7e) return "<missing>";
    }
    return std::string(it->value());
}

// Fills the fields shared by every block record on this road; callers then set decision and
// source, and the method guard also sets mode.
BlockedRequestArgs plain_record(std::string host, std::string reason, const std::optional<std::string>& client,
                                const std::string& method, std::uint16_t port) {
    BlockedRequestArgs record;
    record.host = std::move(host);
    record.reason = std::move(reason);
    record.protocol = "http";
    record.client = client;
    record.method = method;
    record.port = port;
    return record;
}

}  // namespace

boost::asio::awaitable<PlainAnswer> http_plain_proxy(RequestHead request, BodyReaderPtr body,
                                                     std::optional<std::uint64_t> content_length,
                                                     const ConnectionContext& connection) {
    // Taken on entry so that the host policy's disconnect guard counts from the moment the request
    // reached this road.
    const auto start = std::chrono::steady_clock::now();
    const NetworkProxyState& state = connection.state;
    const auto client = client_addr(connection.peer);
    // Empty when the peer address is unknown; it is only used in log lines.
    const std::string client_text = client.value_or("");
    const std::string method(request.method_string());

    // Evaluated before anything else because the unix-socket branch also needs the verdict. A
    // failed evaluation is an internal error, while a false verdict only takes effect after the
    // host checks.
    auto method_allowed = co_await state.method_allowed(method);
    if (!method_allowed) co_return internal_error("failed to evaluate method policy", method_allowed.error());

    // The presence of the field alone sends the request to the socket branch, skipping every
    // target and Host check below.
    if (request.find("x-unix-socket") != request.end()) {
        co_return co_await http_unix_socket_proxy(std::move(request), std::move(body), content_length, connection,
                                                  client, method, *method_allowed);
    }

    // Origin-form and asterisk-form targets name no host: such a request is
    // meant for the proxy itself, and taking the host from the Host field
    // would loop it back into the proxy.
    const std::string_view raw_target(request.target().data(), request.target().size());
    auto target = parse_absolute_form(raw_target);
    if (!target) {
        // The reason is logged, never the target: user information may hold a password.
        log::warn(HTTP_PROXY_LOG_TARGET, "missing host: {}", target.error().message());
        // A target with user information names a host, but not one that is
        // ever dialled: refused like any other unusable host.
        co_return text_response(http::status::bad_request,
                                absolute_form_has_user_info(raw_target) ? "invalid host" : "missing host");
    }
    // Policy and logs see the normalised host, but the dial check below judges the host as the
    // client sent it.
    const std::string host = normalize_host(target->authority.host);
    const std::uint16_t port = target->port;
    if (host.empty() || !is_dialable_host(target->authority.host)) {
        log::warn(HTTP_PROXY_LOG_TARGET, "missing host: invalid host {}", debug_quoted(target->authority.host));
        co_return text_response(http::status::bad_request, "invalid host");
    }

    // Every Host field would be forwarded, so a second one that the check
    // never saw is refused like an invalid one.
    std::optional<std::string_view> host_value;
    std::optional<std::string_view> refusal;
    if (request.count(http::field::host) > 1) {
        refusal = INVALID_HOST_HEADER;
    } else if (const auto it = request.find(http::field::host); it != request.end()) {
        host_value = std::string_view(it->value().data(), it->value().size());
    }
    // Runs only if no refusal was found yet; a request without a Host field reaches the validator
    // with an empty optional.
    if (!refusal) refusal = validate_absolute_form_host_header(host_value, *target);
    if (refusal) {
        log::warn(HTTP_PROXY_LOG_TARGET,
                  "request rejected due to mismatched Host header (client={}, target={}:{}, host_header={}, "
                  "reason={})",
                  client_text, host, port, host_header_for_log(request), *refusal);
        co_return text_response(http::status::bad_request, *refusal);
    }

    // Because this comes after the target checks, a malformed request still gets a 400 while the
    // proxy is disabled.
    auto enabled = co_await state.enabled();
    if (!enabled) co_return internal_error("failed to read enabled state", enabled.error());
    if (!*enabled) {
        log::warn(HTTP_PROXY_LOG_TARGET, "request blocked; proxy disabled (client={}, host={}, method={})",
                  client_text, host, method);
        co_return co_await proxy_disabled_response(state, host, port, client, method, RequestProtocol::Http,
                                                   std::nullopt);
    }

    // The disconnect guard started at `start` covers this evaluation, so a slow policy decision
    // still measures from arrival.
    auto outcome = co_await evaluate_http_host_policy(connection, host, port, RequestProtocol::Http, client, method, start);
    if (!outcome) {
        // The error's details go only to the log; the client gets a bare "error".
        log::error(HTTP_PROXY_LOG_TARGET, "failed to evaluate host for {}: {}", host, outcome.error());
        co_return text_response(http::status::internal_server_error, "error");
    }
    // The result of recording is discarded, so a failed record changes neither the log line nor
    // the answer.
    if (const auto* blocked = std::get_if<HostPolicyBlocked>(&*outcome)) {
        auto record = plain_record(host, blocked->reason, client, method, port);
        record.decision = std::string(policy_verdict_word(blocked->decision));
        record.source = std::string(decision_source_word(blocked->source));
        (void)co_await state.record_blocked(BlockedRequest(std::move(record)));
        log::warn(HTTP_PROXY_LOG_TARGET, "request blocked (client={}, host={}, reason={})", client_text, host,
                  blocked->reason);
        co_return json_blocked(host, blocked->reason,
                               BlockDetails{blocked->decision, blocked->source, RequestProtocol::Http, port});
    }

    auto requirement = co_await state.host_mitm_requirement(host);
    if (!requirement) co_return internal_error("failed to inspect MITM requirements", requirement.error());
    // A host that needs interception to enforce its policy cannot be served over plain forwarding,
    // so it is denied as a mode-guard decision.
    if (*requirement == HostMitmRequirement::Always) {
        emit_mode_guard_denial(state, method, client, "mitm_required", host, port, RequestProtocol::Http);
        auto record = plain_record(host, "mitm_required", client, method, port);
        record.decision = "deny";
        record.source = "mode_guard";
        (void)co_await state.record_blocked(BlockedRequest(std::move(record)));
        log::warn(HTTP_PROXY_LOG_TARGET,
                  "request blocked; MITM required to enforce host policy (client={}, host={}, method={})",
                  client_text, host, method);
        co_return json_blocked(host, "mitm_required",
                               BlockDetails{PolicyVerdict::Deny, DecisionSource::ModeGuard, RequestProtocol::Http, port});
    }

    // Checked after the host policy and interception checks, so a request refused for both reports
    // the host reason. The record is marked Limited mode.
    if (!*method_allowed) {
        emit_mode_guard_denial(state, method, client, "method_not_allowed", host, port, RequestProtocol::Http);
        auto record = plain_record(host, "method_not_allowed", client, method, port);
        record.decision = "deny";
        record.source = "mode_guard";
        record.mode = NetworkMode::Limited;
        (void)co_await state.record_blocked(BlockedRequest(std::move(record)));
        log::warn(HTTP_PROXY_LOG_TARGET,
                  "request blocked by method policy (client={}, host={}, method={}, mode=limited, "
                  "allowed_methods=GET, HEAD, OPTIONS)",
                  client_text, host, method);
        co_return json_blocked(host, "method_not_allowed",
                               BlockDetails{PolicyVerdict::Deny, DecisionSource::ModeGuard, RequestProtocol::Http, port});
    }

    auto inject = co_await state.plaintext_credential_injection();
    if (!inject) co_return internal_error("failed to read plaintext credential injection config", inject.error());
    // Headers are injected before hop-by-hop removal, so an injected field with a hop-by-hop name
    // would be stripped again.
    if (*inject) {
        FieldsAccess fields(request);
        state.credential_broker().inject_request_headers(host, fields);
    }

    log::info(HTTP_PROXY_LOG_TARGET, "request allowed (client={}, host={}, method={})", client_text, host, method);

    auto allow_upstream = co_await state.allow_upstream_proxy();
    if (!allow_upstream) co_return internal_error("failed to read upstream proxy config", allow_upstream.error());
    // Only the upstream client is chosen here; what it dials is decided inside serve().
    const UpstreamClient upstream =
        *allow_upstream ? UpstreamClient::from_env_proxy(state) : UpstreamClient::direct(state);

    // Runs before the target rewrite and after injection, so only end-to-end fields leave the
    // proxy.
    remove_hop_by_hop_request_headers(request);
    // The target is rebuilt from the one parse, so the upstream client reads
    // exactly the host that was judged.
    const std::string authority = target->authority.port
                                      ? fmt::format("{}:{}", target->authority.host_for_uri(), *target->authority.port)
                                      : target->authority.host_for_uri();
    request.target(fmt::format("{}://{}{}", *target->scheme, authority, target->rest));
    UpstreamRequest outbound{std::move(request), std::move(body), content_length};
    // Lets the upstream side ask, mid-request, whether the client has ended its side.
    outbound.client_left = connection.client_left;
    auto response = co_await upstream.serve(std::move(outbound));
    if (!response) {
        // A body that failed on the client's side is the client's fault,
        // which the connection reports; the upstream did nothing wrong.
        if (is_request_body_failure(response.error())) {
            log::debug(HTTP_PROXY_LOG_TARGET, "upstream request ended by its body: {}", response.error().full_chain());
        } else {
            log::warn(HTTP_PROXY_LOG_TARGET, "upstream request failed: {}", response.error().full_chain());
        }
        // Both kinds of failure give the client the same 502; only the log level differs.
        co_return text_response(http::status::bad_gateway, "upstream failure");
    }
    // The upstream answer is handed back unchanged for the connection loop to relay.
    co_return std::move(*response);
}

}  // namespace qv::network_proxy::http_proxy
