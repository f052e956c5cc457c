/*
 * Handles one decrypted request from an intercepted tunnel. handle_mitm_request first rejects bad
 * framing with a 400 that closes the connection. evaluate_mitm_policy then runs its checks in a
 * fixed order: CONNECT, Host against the tunnel host, the local-target verdict, hook match, and
 * limited-mode methods. An accepted request goes to forward_request, which injects credentials and
 * hook actions, rewrites the target to an absolute https URI naming the tunnel's host and port,
 * and awaits the context's upstream. RequestFacts is computed once and read by every step, and
 * every error that reaches the top becomes a 502.
 */
#include "network_proxy/mitm.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/log.hpp"
#include "network_proxy/policy.hpp"
#include "network_proxy/request_target.hpp"
#include "network_proxy/responses.hpp"
#include "network_proxy/target_host.hpp"

namespace qv::network_proxy {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Copies no bytes: the result points into the same buffer, so it is valid only while that buffer
// is.
std::string_view text_of(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Lowers A to Z only; every other byte, non-ASCII included, passes unchanged.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// close_connection is set only for the framing refusal, telling the server to drop the connection
// after this answer.
MitmResponse from_text(TextResponse text, bool close_connection = false) {
    MitmResponse response;
    // The length is read before the body is moved out of text, which would leave it empty.
    response.content_length = text.body().size();
    response.body = std::make_unique<StringBodyReader>(std::move(text.body()));
    response.head = std::move(text.base());
    response.close_connection = close_connection;
    return response;
}

// The broker's view of the request's fields.
class FieldsAccess final : public RequestHeaderAccess {
public:
    // Holds a reference, so it must not outlive the request head it wraps.
    explicit FieldsAccess(http::fields& fields) : fields_(fields) {}
    // Only the first field of that name is returned; later duplicates are not seen.
    std::optional<std::string> first_value(std::string_view name) const override {
        auto it = fields_.find(name);
        if (it == fields_.end()) return std::nullopt;
        return std::string(text_of(it->value()));
    }
    // Replaces every existing field of that name with the one value.
    void set(std::string_view name, std::string value) override { fields_.set(name, value); }

private:
    http::fields& fields_;
};

// What the pipeline reads of one request.
struct RequestFacts {
    std::string method;
    // The path alone, for log lines: "/" when it is empty and the request names a scheme or a
    // tunnel authority.
    std::string log_path;
    // What is written after the authority when forwarding; never empty.
    std::string path_and_query;
    // The Host header when it is visible text, else the tunnel authority, else the absolute-form
    // target's authority; absent when none of them gives one.
    std::optional<std::string> request_host;
};

RequestFacts request_facts(const MitmRequest& request) {
    RequestFacts facts;
    facts.method = std::string(text_of(request.head.method_string()));
    RequestTargetParts target = split_request_target(text_of(request.head.target()));
    bool has_scheme = target.has_scheme || request.authority.has_value();
    // For an empty path, log_path becomes "/" even when only the tunnel authority is known.
    facts.log_path = target.path.empty() && has_scheme ? "/" : target.path;
    // The forwarded path becomes "/" only when the target itself carried a scheme.
    std::string path = target.has_scheme && target.path.empty() ? "/" : target.path;
    facts.path_and_query = path + (target.query ? "?" + *target.query : "");
    // An empty target with no query ends up as "/".
    if (facts.path_and_query.empty()) facts.path_and_query = "/";

    // A Host that is not visible text is skipped, so the fallback sources are compared instead.
    if (auto host = request.head.find(http::field::host); host != request.head.end() &&
                                                          is_visible_header_text(text_of(host->value()))) {
        facts.request_host = std::string(text_of(host->value()));
    } else if (request.authority && !request.authority->empty()) {
        facts.request_host = *request.authority;
    } else if (!target.authority.empty()) {
        facts.request_host = target.authority;
    }
    return facts;
}

// A refusal: recorded (whatever recording reports), logged, answered 403.
asio::awaitable<MitmResponse> refuse(const MitmRequestContext& context, const RequestFacts& facts,
                                     std::string_view reason, std::string line) {
    BlockedRequestArgs args;
    // The record names the tunnel's host and port, not the Host the client sent; protocol is
    // always https here.
    args.host = context.host;
    args.reason = std::string(reason);
    args.client = context.client_addr;
    args.method = facts.method;
    args.mode = context.mode;
    args.protocol = "https";
    args.port = context.port;
    BlockedRequest record(std::move(args));
    (void)co_await context.state.record_blocked(std::move(record));
    log::warn(MITM_LOG_TARGET, "{}", line);
    co_return from_text(blocked_text_response(reason));
}

// A refusal to answer with, or an acceptance with the matching hook's actions.
struct PolicyAnswer {
    // Non-null only for a refusal, in which case actions stays empty.
    std::unique_ptr<MitmResponse> refusal;
    MitmHookActions actions;  // empty without a matching hook
};

// A refusal, an acceptance with the hook's actions, or an error.
asio::awaitable<Result<PolicyAnswer>> evaluate_mitm_policy(const MitmRequest& request,
                                                           const MitmRequestContext& context,
                                                           const RequestFacts& facts) {
    // Wraps a refusal into an answer with no hook actions.
    auto Answer = [](MitmResponse refusal) {
        return PolicyAnswer{std::make_unique<MitmResponse>(std::move(refusal)), {}};
    };
    // CONNECT inside a tunnel is answered 405 and is not recorded as blocked.
    if (facts.method == "CONNECT") {
        co_return Answer(from_text(text_response(http::status::method_not_allowed, "CONNECT not supported inside MITM")));
    }

    if (facts.request_host) {
        std::string normalized = normalize_host(*facts.request_host);
        // A Host that normalizes to empty skips the comparison. A mismatch is answered 400 without
        // going through refuse.
        if (!normalized.empty() && normalized != context.host) {
            // The name is the client's: shown as it is only when it is plain
            // visible text, quoted with escapes otherwise.
            log::warn(MITM_LOG_TARGET, "MITM host mismatch (target={}, request_host={})", context.host,
                      is_visible_header_text(normalized) ? normalized : debug_quoted(normalized));
            co_return Answer(from_text(text_response(http::status::bad_request, "host mismatch")));
        }
    }

    auto verdict = co_await context.state.host_blocked(context.host, context.port);
    // A failed verdict lookup becomes an error, which handle_mitm_request turns into a 502.
    if (!verdict) co_return std::unexpected(verdict.error());
    if (*verdict == HostVerdict::NotAllowedLocal) {
        std::string line =
            fmt::format("MITM blocked local/private target after CONNECT (host={}, port={}, method={}, path={})",
                        context.host, context.port, facts.method, facts.log_path);
        MitmResponse refusal = co_await refuse(context, facts, "not_allowed_local", std::move(line));
        co_return Answer(std::move(refusal));
    }

    auto hooks = co_await context.state.evaluate_mitm_hook_request(context.host, request.head);
    if (!hooks) co_return std::unexpected(hooks.error());
    // Only NoMatch refuses; any other decision kind goes on to the method check.
    if (hooks->kind == MitmHookDecision::Kind::NoMatch) {
        std::string line = fmt::format("MITM blocked by hook policy (host={}, method={}, mode={})", context.host,
                                       facts.method, context.mode);
        MitmResponse refusal = co_await refuse(context, facts, "mitm_hook_denied", std::move(line));
        co_return Answer(std::move(refusal));
    }

    // The comparison is exact and case-sensitive, so in Limited mode a method spelled "get" is
    // refused.
    if (context.mode == NetworkMode::Limited && facts.method != "GET" && facts.method != "HEAD" &&
        facts.method != "OPTIONS") {
        std::string line = fmt::format(
            "MITM blocked by method policy (host={}, method={}, path={}, mode={}, allowed_methods=GET, HEAD, OPTIONS)",
            context.host, facts.method, facts.log_path, context.mode);
        MitmResponse refusal = co_await refuse(context, facts, "method_not_allowed", std::move(line));
        co_return Answer(std::move(refusal));
    }
    // Accepted: the hook's actions when it has any, else an empty set.
    co_return PolicyAnswer{nullptr, hooks->actions ? std::move(*hooks->actions) : MitmHookActions{}};
}

// The forwarded target must be the tunnel's own: a path that does not begin
// with "/" would be read as part of the authority once written after it.
bool is_forwardable_target(const RequestFacts& facts) {
    // Example: "*" passes only with OPTIONS, so "GET *" fails here, and so does "?a=1" or "h/x".
    return facts.path_and_query.starts_with('/') || (facts.path_and_query == "*" && facts.method == "OPTIONS");
}

std::string authority_of(std::string_view host, std::uint16_t port) {
    // Any colon is taken as an IPv6 literal and bracketed, and 443 is left implicit. Example:
    // ("::1", 8443) gives "[::1]:8443", and ("example.com", 443) gives "example.com".
    std::string authority = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
    if (port != 443) authority += fmt::format(":{}", port);
    return authority;
}

// The built URI read back: https, no user information, exactly the tunnel's
// host and port.
Result<void> check_forward_uri(std::string_view uri, const MitmRequestContext& context) {
    auto parsed = boost::urls::parse_absolute_uri(uri);
    if (!parsed) return fail("invalid forward URI: {}", parsed.error().message());
    const boost::urls::url_view& url = *parsed;
    // Port 443 must be absent, while any other port must be present with exactly its plain decimal
    // text. Example: ":08443" is refused even though it parses as 8443.
    bool port_ok = context.port == 443 ? !url.has_port() : (url.has_port() && url.port_number() == context.port &&
                                                             url.port() == std::to_string(context.port));
    // The host read back must equal context.host exactly, so a host that parses as another name is
    // refused.
    if (url.scheme() != "https" || url.has_userinfo() || url.host_address() != context.host || !port_ok ||
        url.has_fragment()) {
        return fail("forward URI does not name the tunnel target {}:{}", context.host, context.port);
    }
    return {};
}

asio::awaitable<Result<MitmResponse>> forward_request(MitmRequest request, const MitmRequestContext& context,
                                                      const RequestFacts& facts,
                                                      const MitmHookActions& actions) {
    // A host that is not dialable text would be read as another host from the URI.
    if (!is_dialable_host(context.host)) co_return fail("tunnel host {} is not dialable", debug_quoted(context.host));

    // Credentials and hook actions are applied before Host and the target are overwritten, so
    // neither of them can change those two.
    FieldsAccess access(request.head);
    context.state.credential_broker().inject_request_headers(context.host, access);
    apply_mitm_hook_actions(request.head, actions);

    const std::string authority = authority_of(context.host, context.port);
    // The path begins with "/" (is_forwardable_target), so it cannot change
    // what the prefix names; its bytes go on as the client sent them.
    const std::string prefix = fmt::format("https://{}", authority);
    // Only the prefix is checked; the path appended after it cannot alter the authority.
    if (auto checked = check_forward_uri(prefix, context); !checked) co_return std::unexpected(checked.error());
    // An OPTIONS "*" request is forwarded as the bare prefix, with no path.
    const std::string uri = facts.path_and_query == "*" ? prefix : prefix + facts.path_and_query;
    if (!is_valid_header_value(authority)) co_return fail("invalid Host value {}", debug_quoted(authority));
    request.head.target(uri);
    // The client's Host never reaches upstream; it is replaced with the tunnel's authority.
    request.head.set(http::field::host, authority);

    const bool inspect = context.mitm && context.mitm->inspect;
    // Without MITM settings, inspect is false and this limit is unused.
    const std::uint64_t max_body_bytes = context.mitm ? context.mitm->max_body_bytes : 0;
    BodyReaderPtr body = std::move(request.body);
    if (inspect) body = inspect_body(std::move(body), max_body_bytes, {authority, facts.method, facts.log_path});

    // Named, not a temporary of the co_await expression: GCC 12 destroys such
    // temporaries twice.
    UpstreamRequest upstream_request{std::move(request.head), std::move(body), request.content_length};
    // The client-left signal and the window budget travel with the request to the upstream client.
    upstream_request.client_left = std::move(request.client_left);
    upstream_request.window_budget = std::move(request.window_budget);
    // Only headers marked sensitive are listed, lowercased so that their case matches in a single
    // form.
    for (const auto& injected : actions.inject_headers) {
        if (injected.sensitive) upstream_request.sensitive_fields.push_back(lower_ascii(injected.name));
    }
    auto response = co_await context.upstream(std::move(upstream_request));
    // An upstream failure propagates, and handle_mitm_request answers it with a 502.
    if (!response) co_return std::unexpected(response.error());

    MitmResponse answer;
    answer.body = std::move(response->body);
    if (inspect) {
        answer.body = inspect_response_body(std::move(answer.body), max_body_bytes,
                                            {authority, facts.method, facts.log_path, response->head.result_int()});
    }
    // A response with no body, or with framing that fails the check, keeps content_length at its
    // default.
    if (answer.body) {
        if (auto length = check_request_framing(response->head); length) answer.content_length = *length;
    }
    answer.head = std::move(response->head);
    co_return answer;
}

}  // namespace

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Result<std::optional<std::uint64_t>> check_request_framing(const http::fields& fields) {
    // Every Content-Length value is collected, so duplicates reach body_length_from_fields; for
    // Transfer-Encoding only its presence is passed.
    std::vector<std::string_view> lengths;
    for (auto [it, end] = fields.equal_range(http::field::content_length); it != end; ++it) {
        lengths.push_back(text_of(it->value()));
    }
    return body_length_from_fields(lengths, fields.find(http::field::transfer_encoding) != fields.end());
}

asio::awaitable<MitmResponse> handle_mitm_request(MitmRequest request,
                                                  std::shared_ptr<const MitmRequestContext> context) {
    RequestFacts facts = request_facts(request);
    // Runs before policy, so a badly framed request is neither recorded nor forwarded, and its
    // connection is closed (true).
    if (auto framing = check_request_framing(request.head); !framing) {
        log::warn(MITM_LOG_TARGET, "MITM invalid request framing (host={}, method={}): {}", context->host,
                  facts.method, framing.error().message());
        co_return from_text(text_response(http::status::bad_request, "invalid request framing"), true);
    }

    auto policy = co_await evaluate_mitm_policy(request, *context, facts);
    // This placeholder is never returned: every branch below either returns or assigns.
    Result<MitmResponse> result = std::unexpected(Error("no answer"));
    if (!policy) {
        result = std::unexpected(policy.error());
    } else if (policy->refusal) {
        // Refusals are returned directly and keep the connection open.
        co_return std::move(*policy->refusal);
    } else if (!is_forwardable_target(facts)) {
        log::warn(MITM_LOG_TARGET, "MITM invalid request target (host={}, method={})", context->host, facts.method);
        co_return from_text(text_response(http::status::bad_request, "invalid request target"));
    } else {
        result = co_await forward_request(std::move(request), *context, facts, policy->actions);
    }
    if (result) co_return std::move(*result);
    // A request its client called off (an HTTP/2 stream reset, a client gone)
    // failed because of that: nobody waits for the answer, and nothing went
    // wrong that a line should report. One whose body failed on the client's
    // side is the client's fault, which the inner server reports.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        log::debug(MITM_LOG_TARGET, "MITM request cancelled (host={}, method={}): {}", context->host, facts.method,
                   result.error().message());
    } else if (is_request_body_failure(result.error())) {
        log::debug(MITM_LOG_TARGET, "MITM request body failed (host={}, method={}): {}", context->host, facts.method,
                   result.error().full_chain());
    } else {
        // The one line of the failure: the whole chain, which names the
        // target and the cause when the upstream client failed.
        log::warn(MITM_LOG_TARGET, "MITM request handling failed: {}", result.error().full_chain());
    }
    // Every failure, whatever its cause or log level, gets the same 502 answer.
    co_return from_text(text_response(http::status::bad_gateway, "mitm upstream error"));
}

}  // namespace qv::network_proxy
