/*
 * Maps a refusal reason word to the plain-text body and the x-proxy-error header value a client
 * sees, and builds HTTP/1.1 plain-text answers from them. blocked_text_response combines both maps
 * into a 403 answer, while text_response serves any other status with any body. A reason neither
 * map knows falls back to generic policy wording in both, so callers may pass any reason string.
 */
#include "network_proxy/responses.hpp"

namespace qv::network_proxy {

namespace http = boost::beast::http;

// Comparisons are exact and case-sensitive. "proxy_disabled" has its own message here but no
// header value of its own, so blocked_header_value gives it the generic one.
std::string_view blocked_message(std::string_view reason) {
    if (reason == "denied") return "Domain denied by the sandbox policy.";
    if (reason == "not_allowed") return "Domain not in allowlist.";
    if (reason == "not_allowed_local") return "Sandbox policy blocks local/private network addresses.";
    if (reason == "mitm_required") return "MITM required for limited HTTPS.";
    if (reason == "mitm_hook_denied") return "HTTPS request denied by MITM hook policy.";
    if (reason == "method_not_allowed") return "Method not allowed in limited mode.";
    if (reason == "proxy_disabled") return "network proxy is disabled";
    return "Request blocked by network policy.";
}

std::string_view blocked_header_value(std::string_view reason) {
    if (reason == "denied") return "blocked-by-denylist";
    // Both allowlist reasons share one header value, so a client tells a local-address refusal
    // from an unlisted host only by the body text.
    if (reason == "not_allowed" || reason == "not_allowed_local") return "blocked-by-allowlist";
    if (reason == "mitm_required") return "blocked-by-mitm-required";
    if (reason == "mitm_hook_denied") return "blocked-by-mitm-hook";
    if (reason == "method_not_allowed") return "blocked-by-method-policy";
    return "blocked-by-policy";
}

// The fixed names and values below are valid header texts, so building these
// answers cannot fail; there is no fallback path to take.
TextResponse text_response(http::status status, std::string_view body) {
    // The 11 is the HTTP version written as major times ten plus minor, so HTTP/1.1.
    TextResponse response{status, 11};
    response.set("content-type", "text/plain");
    response.body() = std::string(body);
    // Sets content-length from the body just assigned, so it has to come after the body is filled
    // in.
    response.prepare_payload();
    return response;
}

TextResponse blocked_text_response(std::string_view reason) {
    TextResponse response{http::status::forbidden, 11};
    response.set("content-type", "text/plain");
    response.set("x-proxy-error", blocked_header_value(reason));
    response.body() = std::string(blocked_message(reason));
    response.prepare_payload();
    return response;
}

}  // namespace qv::network_proxy
