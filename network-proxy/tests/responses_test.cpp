/*
 * Checks what the proxy sends when it refuses a request. Each refusal reason maps to a body
 * message and an x-proxy-error value, and the response builders produce an HTTP/1.1 plain-text
 * response that carries them. headers_of flattens a response's header fields so a whole header
 * list can be compared in one expectation.
 */
#include "network_proxy/responses.hpp"

#include <gtest/gtest.h>

namespace qv::network_proxy {
namespace {

namespace http = boost::beast::http;

// Each exact lowercase reason has its own pair of texts, and not_allowed_local shares its header
// with not_allowed. The last four rows show that a change of case, a trailing space, free text or
// an empty reason all give the generic message and blocked-by-policy.
TEST(BlockedTexts, Table) {
    struct Case {
        std::string reason;
        std::string message;
        std::string header;
    };
    const Case cases[] = {
        {"denied", "Domain denied by the sandbox policy.", "blocked-by-denylist"},
        {"not_allowed", "Domain not in allowlist.", "blocked-by-allowlist"},
        {"not_allowed_local", "Sandbox policy blocks local/private network addresses.", "blocked-by-allowlist"},
        {"mitm_required", "MITM required for limited HTTPS.", "blocked-by-mitm-required"},
        {"mitm_hook_denied", "HTTPS request denied by MITM hook policy.", "blocked-by-mitm-hook"},
        {"method_not_allowed", "Method not allowed in limited mode.", "blocked-by-method-policy"},
        {"proxy_disabled", "network proxy is disabled", "blocked-by-policy"},
        {"Denied", "Request blocked by network policy.", "blocked-by-policy"},
        {"denied ", "Request blocked by network policy.", "blocked-by-policy"},
        {"decider says no", "Request blocked by network policy.", "blocked-by-policy"},
        {"", "Request blocked by network policy.", "blocked-by-policy"},
    };
    // Streaming the reason into each expectation names the failing row, including the empty one.
    for (const auto& c : cases) {
        EXPECT_EQ(blocked_message(c.reason), c.message) << c.reason;
        EXPECT_EQ(blocked_header_value(c.reason), c.header) << c.reason;
    }
}

// Drops content-length so the expected lists need not follow the body's length. Every other field
// keeps its order, with the name spelled as the response holds it.
std::vector<std::pair<std::string, std::string>> headers_of(const TextResponse& response) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& field : response.base()) {
        if (field.name() == http::field::content_length) continue;
        out.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return out;
}

// A blocked response is 403 Forbidden. The expected list has content-type before x-proxy-error, so
// the field order is checked too.
TEST(BlockedTextResponse, ForbiddenWithHeaderAndMessage) {
    TextResponse response = blocked_text_response("mitm_hook_denied");
    EXPECT_EQ(response.result(), http::status::forbidden);
    EXPECT_EQ(response.version(), 11);
    EXPECT_EQ(headers_of(response), (std::vector<std::pair<std::string, std::string>>{
                                        {"content-type", "text/plain"}, {"x-proxy-error", "blocked-by-mitm-hook"}}));
    EXPECT_EQ(response.body(), "HTTPS request denied by MITM hook policy.");
}

// A plain text response gets content-type and nothing else. Unlike the blocked response above, no
// x-proxy-error field is expected, even for an error status.
TEST(TextResponse, AnyStatusEmptyBody) {
    TextResponse response = text_response(http::status::bad_gateway, "");
    EXPECT_EQ(response.result(), http::status::bad_gateway);
    EXPECT_EQ(headers_of(response),
              (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/plain"}}));
    EXPECT_EQ(response.body(), "");
}

}  // namespace
}  // namespace qv::network_proxy
