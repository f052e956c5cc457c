// The plain road's branch for requests that name a local unix socket in
// `x-unix-socket`: they skip the host policy and are judged by the socket
// allow list instead.

#include "base/log.hpp"
#include "http_proxy/answers.hpp"
#include "http_proxy/headers.hpp"
#include "http_proxy/roads.hpp"
#include "network_proxy/upstream.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy::http_proxy {

namespace http = boost::beast::http;

namespace {

// Stands in as the host in audit events and blocked answers, because a socket request has no host;
// the port that goes with it is 0 throughout.
constexpr std::string_view UNIX_SOCKET_AUDIT_HOST = "unix-socket";
// The request header that names the socket path; it is erased before the request is forwarded, so
// the socket's server never sees it.
constexpr std::string_view UNIX_SOCKET_FIELD = "x-unix-socket";

// Accepts only tab and bytes 0x20 to 0x7e. For example, "/tmp/a.sock" passes, while a value
// holding a byte such as 0xc3 or a newline is refused as a whole.
bool visible_ascii_only(std::string_view text) {
    for (unsigned char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// Records the outcome of the socket allow-list check: reason "allow" or "not_allowed", and
// decision "allow" or "deny". The event carries source ProxyState, protocol Http and port 0.
void emit_socket_decision(const NetworkProxyState& state, const std::string& method,
                          const std::optional<std::string>& client, bool allowed) {
    NonDomainAuditEventArgs audit;
    audit.method = method;
    audit.client_address = client;
    audit.source = DecisionSource::ProxyState;
    audit.reason = allowed ? "allow" : "not_allowed";
    audit.host = std::string(UNIX_SOCKET_AUDIT_HOST);
    audit.port = 0;
    audit.protocol = RequestProtocol::Http;
    emit_non_domain_policy_decision_audit_event(state, audit, allowed ? "allow" : "deny");
}

// Sends the request over the socket at `connect_path`. Method, version, the
// remaining fields (Host included) and the body go as they came.
boost::asio::awaitable<Result<UpstreamResponse>> proxy_via_unix_socket(RequestHead request, BodyReaderPtr body,
                                                                      std::optional<std::uint64_t> content_length,
                                                                      std::string connect_path,
                                                                      std::function<bool()> client_left) {
    const UpstreamClient client = UpstreamClient::unix_socket(std::move(connect_path));
    // The target is rewritten for the socket first. If that fails, the error is returned before
    // any connection is made.
    auto target = unix_socket_request_target(std::string_view(request.target().data(), request.target().size()));
    if (!target) co_return std::unexpected(std::move(target.error()));
    request.target(*target);
    request.erase(UNIX_SOCKET_FIELD);
    // Hop-by-hop headers are removed after the socket header, so the request carries neither to
    // the socket's server.
    remove_hop_by_hop_request_headers(request);
    // A named request: GCC 12 destroys a braced temporary inside a co_await
    // expression twice.
    UpstreamRequest outbound{std::move(request), std::move(body), content_length};
    // Hands the connection's client_left check to the outbound request along with the head, body
    // and length.
    outbound.client_left = std::move(client_left);
    co_return co_await client.serve(std::move(outbound));
}

}  // namespace

// Checks run in a fixed order: header value, enabled state, method, allow list, and only then
// forwarding. Each refusal returns before the body is touched. The request must already hold an
// x-unix-socket field, because its lookup is dereferenced without a check.
boost::asio::awaitable<PlainAnswer> http_unix_socket_proxy(RequestHead request, BodyReaderPtr body,
                                                           std::optional<std::uint64_t> content_length,
                                                           const ConnectionContext& connection,
                                                           const std::optional<std::string>& client,
                                                           const std::string& method, bool method_allowed) {
    const NetworkProxyState& state = connection.state;
    const std::string client_text = client.value_or("");
    const auto field = request.find(UNIX_SOCKET_FIELD);
    // The value is copied into a string because the request is moved away later, while the path is
    // still needed for logging.
    const std::string path(field->value());
    if (!visible_ascii_only(path)) {
        log::warn(HTTP_PROXY_LOG_TARGET, "invalid x-unix-socket header value (non-UTF8)");
        co_return text_response(http::status::bad_request, "invalid x-unix-socket header");
    }

    // The enabled state comes back as a result holding a flag. A failed read yields an internal
    // error; a false flag yields the disabled answer, audited as host "unix-socket" with port 0.
    auto enabled = co_await state.enabled();
    if (!enabled) co_return internal_error("failed to read enabled state", enabled.error());
    if (!*enabled) {
        log::warn(HTTP_PROXY_LOG_TARGET, "unix socket blocked; proxy disabled (client={}, path={})", client_text,
                  path);
        co_return co_await proxy_disabled_response(state, path, 0, client_addr(connection.peer), method,
                                                   RequestProtocol::Http,
                                                   std::pair{std::string(UNIX_SOCKET_AUDIT_HOST), std::uint16_t{0}});
    }

    // The method verdict is computed by the caller. A refusal here is audited as a mode-guard
    // denial, not as a socket decision.
    if (!method_allowed) {
        emit_mode_guard_denial(state, method, client, "method_not_allowed", std::string(UNIX_SOCKET_AUDIT_HOST), 0,
                               RequestProtocol::Http);
        log::warn(HTTP_PROXY_LOG_TARGET,
                  "unix socket blocked by method policy (client={}, method={}, mode=limited, "
                  "allowed_methods=GET, HEAD, OPTIONS)",
                  client_text, method);
        co_return json_blocked(UNIX_SOCKET_AUDIT_HOST, "method_not_allowed", std::nullopt);
    }

    // Three outcomes are possible. An error gives a plain 500 with no audit event. An empty value
    // means the path is not on the allow list. A present value is the path actually dialled, which
    // need not equal the header's text.
    auto connect_path = co_await state.unix_socket_connect_path(path);
    if (!connect_path) {
        log::warn(HTTP_PROXY_LOG_TARGET, "unix socket check failed: {}", connect_path.error().full_chain());
        co_return text_response(http::status::internal_server_error, "error");
    }
    if (!*connect_path) {
        emit_socket_decision(state, method, client, false);
        log::warn(HTTP_PROXY_LOG_TARGET, "unix socket blocked (client={}, path={})", client_text, path);
        co_return json_blocked(UNIX_SOCKET_AUDIT_HOST, "not_allowed", std::nullopt);
    }

    // The allow event is emitted before forwarding, so it is recorded even when the proxied
    // request then fails.
    emit_socket_decision(state, method, client, true);
    log::info(HTTP_PROXY_LOG_TARGET, "unix socket allowed (client={}, path={})", client_text, path);
    auto response = co_await proxy_via_unix_socket(std::move(request), std::move(body), content_length,
                                                   std::move(**connect_path), connection.client_left);
    // Every forwarding failure becomes a 502. Only the log level depends on whether the client's
    // body caused it.
    if (!response) {
        // A body that failed on the client's side is the client's fault,
        // which the connection reports.
        if (is_request_body_failure(response.error())) {
            log::debug(HTTP_PROXY_LOG_TARGET, "unix socket request ended by its body: {}",
                       response.error().full_chain());
        } else {
            log::warn(HTTP_PROXY_LOG_TARGET, "unix socket proxy failed: {}", response.error().full_chain());
        }
        co_return text_response(http::status::bad_gateway, "unix socket proxy failed");
    }
    co_return std::move(*response);
}

}  // namespace qv::network_proxy::http_proxy
