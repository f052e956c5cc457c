// The interception pipeline end to end: requests go through handle_mitm_request
// to a real TLS origin on loopback, which counts what reaches it.

#include "network_proxy/mitm.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "coroutine_warnings.hpp"
#include "base/log.hpp"
#include "network_proxy/responses.hpp"
#include "body_helpers.hpp"
#include "tls_origin.hpp"

namespace qv::network_proxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view CLIENT = "127.0.0.1:5555";

struct PipelineCase {
    std::string name;
    std::string method = "GET";
    std::string target = "/x";
    Fields fields = {};
    std::optional<std::string> body = {};
    std::function<void(NetworkProxyConfig&)> configure = {};
    NetworkMode mode = NetworkMode::Full;
    bool inspect = false;
    bool stop_origin = false;
    std::string tunnel_host = "127.0.0.1";
    std::optional<std::string> authority = {};  // an HTTP/2 request's ":authority"
    bool broker = false;  // a GitHub token bound to 127.0.0.1; "{dummy}" in fields stands for its dummy

    // Expected; "{port}" stands for the origin's port.
    unsigned status = 200;
    std::string x_proxy_error = {};  // empty: none
    std::string response_body = "origin says hi";
    Fields response_fields = {};
    std::vector<std::string> log_lines = {};  // every line of the pipeline's target, in order
    std::optional<std::string> blocked_reason = {};
    bool close_connection = false;
    bool origin_status = false;  // `status` is the origin's own answer, not the proxy's
    std::vector<std::string> sensitive = {};  // fields the upstream is told to send never-indexed

    friend void PrintTo(const PipelineCase& c, std::ostream* out) { *out << c.name; }
};

std::string with_port(std::string text, std::uint16_t port) {
    for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
    return text;
}

class Pipeline : public ::testing::TestWithParam<PipelineCase> {
protected:
    testing::TlsOrigin origin;
    std::atomic<int> upstream_calls{0};
    std::vector<std::string> sensitive_seen;
};

TEST_P(Pipeline, AnswersRecordsLogsAndForwardsAsTheCaseSays) {
    const PipelineCase& c = GetParam();
    const std::uint16_t port = origin.port();
    if (c.stop_origin) origin.stop();

    NetworkProxyConfig config = testing::config_with_domains({"127.0.0.1"});
    config.allow_local_binding = true;
    if (c.configure) c.configure(config);
    config.credential_broker_enabled = c.broker;
    NetworkProxyState state(ConfigState::build(config), std::make_shared<StaticConfigReloader>());
    std::string dummy = "no-dummy";
    if (c.broker) {
        CredentialBroker broker = state.credential_broker();
        dummy = broker
                    .register_secret("GH_TOKEN", providers::github::PROVIDER,
                                     CredentialHostBinding::Exact{"127.0.0.1"}, "ghp_" + std::string(36, 'R'))
                    .value();
    }

    auto mitm = std::make_shared<MitmState>(MitmState{testing::load_test_ca(), nullptr, false, c.inspect, 5});
    // The connection's client as the interception handler builds it with
    // upstream proxies off, trusting the test authority.
    UpstreamClient client(ProxyConfig{}, state, testing::test_ca_root_store());
    MitmUpstream upstream = [this, send = mitm_upstream(client)](UpstreamRequest request) {
        ++upstream_calls;
        sensitive_seen = request.sensitive_fields;
        return send(std::move(request));
    };
    auto context = std::make_shared<const MitmRequestContext>(
        MitmRequestContext{upstream, c.tunnel_host, state, port, c.mode, mitm, std::string(CLIENT)});

    MitmRequest request;
    request.head.method_string(c.method);
    request.head.target(c.target);
    request.authority = c.authority;
    for (const auto& [name, value] : c.fields) {
        std::string text = with_port(value, port);
        if (auto at = text.find("{dummy}"); at != std::string::npos) text.replace(at, 7, dummy);
        request.head.insert(name, text);
    }
    if (c.body) {
        request.body = std::make_unique<testing::ChunkBody>(std::vector<std::string>{*c.body});
        request.content_length = c.body->size();
    }

    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped(sink);
    auto run = [&]() -> asio::awaitable<std::pair<MitmResponse, Result<std::string>>> {
        MitmResponse response = co_await handle_mitm_request(std::move(request), context);
        Result<std::string> body = std::string();
        if (response.body) body = co_await testing::read_all(*response.body);
        co_return std::pair{std::move(response), std::move(body)};
    };
    auto [response, body] = testing::run_sync(run());

    EXPECT_EQ(response.head.result_int(), c.status);
    EXPECT_EQ(response.head["x-proxy-error"], c.x_proxy_error);
    ASSERT_TRUE(body) << body.error().full_chain();
    EXPECT_EQ(*body, c.response_body);
    if (c.status != 200 && !c.origin_status) {
        EXPECT_EQ(response.head[http::field::content_type], "text/plain");
        EXPECT_EQ(response.content_length, c.response_body.size());
    }
    for (const auto& [name, value] : c.response_fields) EXPECT_EQ(response.head[name], with_port(value, port)) << name;
    EXPECT_EQ(response.close_connection, c.close_connection);

    std::vector<std::string> lines;
    for (const auto& record : sink->records_for(MITM_LOG_TARGET)) lines.push_back(record.message);
    std::vector<std::string> expected_lines;
    for (const auto& line : c.log_lines) expected_lines.push_back(with_port(line, port));
    EXPECT_EQ(lines, expected_lines);
    // The pipeline's lines are the request's only WARN lines: the upstream
    // client leaves its failures to them.
    for (const auto& record : sink->records_for(UPSTREAM_LOG_TARGET)) {
        EXPECT_NE(record.level, log::Level::Warn) << record.message;
    }

    auto [blocked, total] = state.blocked_snapshot();
    if (c.blocked_reason) {
        ASSERT_EQ(blocked.size(), 1u);
        const BlockedRequest& record = blocked.front();
        EXPECT_EQ(record.host, "127.0.0.1");
        EXPECT_EQ(record.reason, *c.blocked_reason);
        EXPECT_EQ(record.protocol, "https");
        EXPECT_EQ(record.client, std::string(CLIENT));
        EXPECT_EQ(record.method, c.method);
        EXPECT_EQ(record.mode, c.mode);
        EXPECT_EQ(record.port, port);
        EXPECT_FALSE(record.decision || record.source);
    } else {
        EXPECT_TRUE(blocked.empty());
    }

    // Hook-injected values are secrets as far as the proxy knows.
    EXPECT_EQ(sensitive_seen, c.sensitive);
    const bool forwarded = c.status == 200 || c.origin_status;
    EXPECT_EQ(origin.requests(), forwarded ? 1 : 0);
    EXPECT_EQ(upstream_calls.load(), forwarded || c.stop_origin ? 1 : 0);  // refusals send nothing
}

std::function<void(NetworkProxyConfig&)> with_hook(std::vector<std::string> paths) {
    return [paths](NetworkProxyConfig& config) {
        MitmHookConfig hook;
        hook.host = "127.0.0.1";
        hook.matcher.methods = {"GET", "POST"};
        hook.matcher.paths = paths;
        hook.actions.strip_headers = {"x-secret"};
        hook.actions.inject_headers = {{"X-Injected", "from-hook", std::nullopt, std::nullopt}};
        config.mitm_hook_configs = {hook};
    };
}

PipelineCase refused_target(std::string name, std::string target) {
    return {.name = std::move(name),
            .target = std::move(target),
            .fields = {{"authorization", "Bearer dummy"}},
            .status = 400,
            .response_body = "invalid request target",
            .log_lines = {"MITM invalid request target (host=127.0.0.1, method=GET)"}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pipeline,
    ::testing::Values(
        PipelineCase{.name = "forwarded_with_host_rewritten",
                     .target = "/echo?q=1",
                     .fields = {{"Host", "127.0.0.1"}},
                     .response_fields = {{"x-origin-target", "/echo?q=1"}, {"x-origin-host", "127.0.0.1:{port}"}}},
        PipelineCase{.name = "absolute_form_goes_to_the_tunnel_target",
                     .target = "https://other.example/abs",
                     .fields = {{"Host", "127.0.0.1:{port}"}},
                     .response_fields = {{"x-origin-target", "/abs"}, {"x-origin-host", "127.0.0.1:{port}"}}},
        PipelineCase{.name = "options_asterisk",
                     .method = "OPTIONS",
                     .target = "*",
                     .response_fields = {{"x-origin-target", "/"}}},
        PipelineCase{.name = "hook_strips_and_injects",
                     .target = "/hooked",
                     .fields = {{"x-secret", "leak"}, {"x-injected", "client"}, {"x-injected", "client2"}},
                     .configure = with_hook({"/hooked"}),
                     .response_fields = {{"x-origin-secret", ""}, {"x-origin-injected", "from-hook"}},
                     .sensitive = {"x-injected"}},
        PipelineCase{.name = "broker_puts_the_real_secret_back",
                     .fields = {{"Authorization", "Bearer {dummy}"}},
                     .broker = true,
                     .response_fields = {{"x-origin-authorization", "Bearer ghp_RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR"}}},
        PipelineCase{.name = "hook_strips_what_the_broker_set",
                     .target = "/hooked",
                     .fields = {{"Authorization", "Bearer {dummy}"}},
                     .configure =
                         [](NetworkProxyConfig& config) {
                             with_hook({"/hooked"})(config);
                             config.mitm_hook_configs[0].actions.strip_headers.push_back("authorization");
                         },
                     .broker = true,
                     .response_fields = {{"x-origin-authorization", ""}},
                     .sensitive = {"x-injected"}},
        PipelineCase{.name = "connect_inside",
                     .method = "CONNECT",
                     .target = "127.0.0.1:443",
                     .configure = with_hook({"/never"}),
                     .status = 405,
                     .response_body = "CONNECT not supported inside MITM"},
        PipelineCase{.name = "host_mismatch",
                     .fields = {{"Host", "Other.Example."}},
                     .status = 400,
                     .response_body = "host mismatch",
                     .log_lines = {"MITM host mismatch (target=127.0.0.1, request_host=other.example)"}},
        // A name the client sent is never logged with its control bytes raw.
        PipelineCase{.name = "host_mismatch_authority_is_escaped",
                     .authority = "Evil.Example\r\nforged: line",
                     .status = 400,
                     .response_body = "host mismatch",
                     .log_lines = {"MITM host mismatch (target=127.0.0.1, "
                                   "request_host=\"evil.example\\r\\nforged\")"}},
        PipelineCase{.name = "local_target",
                     .target = "/local?x",
                     // An allow entry naming 127.0.0.1 literally would admit it.
                     .configure =
                         [](NetworkProxyConfig& config) {
                             config = testing::config_with_domains({"*"});
                             config.allow_local_binding = false;
                         },
                     .status = 403,
                     .x_proxy_error = std::string(blocked_header_value("not_allowed_local")),
                     .response_body = std::string(blocked_message("not_allowed_local")),
                     .log_lines = {"MITM blocked local/private target after CONNECT (host=127.0.0.1, port={port}, "
                                   "method=GET, path=/local)"},
                     .blocked_reason = "not_allowed_local"},
        PipelineCase{.name = "hook_denied_before_method_policy",
                     .method = "POST",
                     .target = "/other",
                     .configure = with_hook({"/hooked"}),
                     .mode = NetworkMode::Limited,
                     .status = 403,
                     .x_proxy_error = std::string(blocked_header_value("mitm_hook_denied")),
                     .response_body = std::string(blocked_message("mitm_hook_denied")),
                     .log_lines = {"MITM blocked by hook policy (host=127.0.0.1, method=POST, mode=Limited)"},
                     .blocked_reason = "mitm_hook_denied"},
        PipelineCase{.name = "limited_method",
                     .method = "POST",
                     .target = "/hooked",
                     .configure = with_hook({"/hooked"}),
                     .mode = NetworkMode::Limited,
                     .status = 403,
                     .x_proxy_error = std::string(blocked_header_value("method_not_allowed")),
                     .response_body = std::string(blocked_message("method_not_allowed")),
                     .log_lines = {"MITM blocked by method policy (host=127.0.0.1, method=POST, path=/hooked, "
                                   "mode=Limited, allowed_methods=GET, HEAD, OPTIONS)"},
                     .blocked_reason = "method_not_allowed"},
        refused_target("dot_prefix", ".attacker.example/x"),
        refused_target("at_prefix", "@attacker.example/x"),
        refused_target("port_prefix", ":8443/x"),
        refused_target("asterisk_on_get", "*"),
        PipelineCase{.name = "length_and_chunked",
                     .method = "POST",
                     .fields = {{"content-length", "5"}, {"transfer-encoding", "chunked"}},
                     .status = 400,
                     .response_body = "invalid request framing",
                     .log_lines = {"MITM invalid request framing (host=127.0.0.1, method=POST): both "
                                   "Transfer-Encoding and Content-Length"},
                     .close_connection = true},
        PipelineCase{.name = "conflicting_lengths",
                     .method = "POST",
                     .fields = {{"content-length", "5"}, {"content-length", "6"}},
                     .status = 400,
                     .response_body = "invalid request framing",
                     .log_lines = {"MITM invalid request framing (host=127.0.0.1, method=POST): conflicting "
                                   "Content-Length values"},
                     .close_connection = true},
        PipelineCase{.name = "stopped_origin",
                     .stop_origin = true,
                     .status = 502,
                     .response_body = "mitm upstream error",
                     .log_lines = {"MITM request handling failed: connect to 127.0.0.1:{port}: tcp connector: "
                                   "connect to server: Connection refused (os error 111)"}},
        PipelineCase{.name = "tunnel_host_not_dialable",
                     .tunnel_host = "127.0.0.1@evil.example",
                     .status = 502,
                     .response_body = "mitm upstream error",
                     .log_lines = {"MITM request handling failed: tunnel host \"127.0.0.1@evil.example\" is not "
                                   "dialable"}},
        PipelineCase{.name = "inspect_at_limit",
                     .method = "POST",
                     .target = "/up?x=1",
                     .body = "12345",
                     .inspect = true,
                     .response_body = "12345",
                     .log_lines = {"MITM inspected request body (host=127.0.0.1:{port}, method=POST, path=/up, "
                                   "body_len=5, truncated=false)",
                                   "MITM inspected response body (host=127.0.0.1:{port}, method=POST, path=/up, "
                                   "status=200 OK, body_len=5, truncated=false)"}},
        PipelineCase{.name = "inspect_over_limit",
                     .method = "POST",
                     .target = "/up",
                     .body = "123456",
                     .inspect = true,
                     .response_body = "123456",
                     .log_lines = {"MITM inspected request body (host=127.0.0.1:{port}, method=POST, path=/up, "
                                   "body_len=6, truncated=true)",
                                   "MITM inspected response body (host=127.0.0.1:{port}, method=POST, path=/up, "
                                   "status=200 OK, body_len=6, truncated=true)"}},
        PipelineCase{.name = "inspection_off", .method = "POST", .target = "/up", .body = "123456",
                     .response_body = "123456"},
        // Messages without a body still have their lines, with body_len=0.
        PipelineCase{.name = "inspect_get",
                     .target = "/get?x=1",
                     .inspect = true,
                     .log_lines = {"MITM inspected request body (host=127.0.0.1:{port}, method=GET, path=/get, "
                                   "body_len=0, truncated=false)",
                                   "MITM inspected response body (host=127.0.0.1:{port}, method=GET, path=/get, "
                                   "status=200 OK, body_len=14, truncated=true)"}},
        PipelineCase{.name = "inspect_head",
                     .method = "HEAD",
                     .target = "/head",
                     .inspect = true,
                     .response_body = "",
                     .log_lines = {"MITM inspected request body (host=127.0.0.1:{port}, method=HEAD, path=/head, "
                                   "body_len=0, truncated=false)",
                                   "MITM inspected response body (host=127.0.0.1:{port}, method=HEAD, path=/head, "
                                   "status=200 OK, body_len=0, truncated=false)"}},
        PipelineCase{.name = "inspect_empty_post",
                     .method = "POST",
                     .target = "/empty",
                     .fields = {{"content-length", "0"}},
                     .inspect = true,
                     .log_lines = {"MITM inspected request body (host=127.0.0.1:{port}, method=POST, path=/empty, "
                                   "body_len=0, truncated=false)",
                                   "MITM inspected response body (host=127.0.0.1:{port}, method=POST, path=/empty, "
                                   "status=200 OK, body_len=14, truncated=true)"}},
        PipelineCase{.name = "inspect_204",
                     .target = "/status/204",
                     .inspect = true,
                     .status = 204,
                     .response_body = "",
                     .log_lines = {"MITM inspected request body (host=127.0.0.1:{port}, method=GET, "
                                   "path=/status/204, body_len=0, truncated=false)",
                                   "MITM inspected response body (host=127.0.0.1:{port}, method=GET, "
                                   "path=/status/204, status=204 No Content, body_len=0, truncated=false)"},
                     .origin_status = true},
        PipelineCase{.name = "inspect_304",
                     .target = "/status/304",
                     .inspect = true,
                     .status = 304,
                     .response_body = "",
                     .log_lines = {"MITM inspected request body (host=127.0.0.1:{port}, method=GET, "
                                   "path=/status/304, body_len=0, truncated=false)",
                                   "MITM inspected response body (host=127.0.0.1:{port}, method=GET, "
                                   "path=/status/304, status=304 Not Modified, body_len=0, truncated=false)"},
                     .origin_status = true},
        // Forwarded as "/", and matched as "/".
        PipelineCase{.name = "hook_sees_the_forwarded_path",
                     .target = "https://127.0.0.1",
                     .configure = with_hook({"/"}),
                     .response_fields = {{"x-origin-target", "/"}, {"x-origin-injected", "from-hook"}},
                     .sensitive = {"x-injected"}}),
    [](const auto& info) { return info.param.name; });

TEST(PipelineHelpers, AuthorityAndSocketTexts) {
    EXPECT_EQ(socket_address_text({asio::ip::make_address("127.0.0.1"), 80}), "127.0.0.1:80");
    EXPECT_EQ(socket_address_text({asio::ip::make_address("::1"), 8443}), "[::1]:8443");
    http::fields fields;
    fields.insert("content-length", "5, 5");
    EXPECT_EQ(check_request_framing(fields).value(), 5u);
    fields.insert("content-length", "+5");
    EXPECT_FALSE(check_request_framing(fields));
    EXPECT_EQ(check_request_framing(http::fields{}).value(), std::nullopt);
}

}  // namespace
}  // namespace qv::network_proxy
