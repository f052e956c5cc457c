/*
 * Tests host-policy evaluation and its audit events. Each case builds a Harness, whose state holds
 * a fake resolver and a domain config, and runs evaluate_host_policy synchronously with or without
 * a scripted decider. It then checks both the outcome and the single record written to the
 * "lumex_otel.network_proxy" log target. Further tests pin the exact field list and order of that
 * record and the words printed for enumerations. The last tests cover how NetworkRequestDisconnect
 * keeps the time since a request's start, when an armed HttpRequestGuard ends or when a tracked
 * evaluation is destroyed before it finishes.
 */
#include "network_proxy/network_policy.hpp"

#include <cctype>
#include <map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "test_support.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy {
namespace {

using namespace qv::network_proxy::testing;
using namespace std::chrono_literals;

// A decider that records every request it receives, in order, and gives each call the same fixed
// answer, so tests can check whether the decider was consulted and which copy of the request it
// got.
class ScriptedDecider final : public NetworkPolicyDecider {
public:
    explicit ScriptedDecider(DeciderAnswer answer) : answer_(std::move(answer)) {}
    boost::asio::awaitable<DeciderAnswer> decide(NetworkPolicyRequest request) override {
        // Stored before answering, so a test can read the list once run_sync returns.
        requests.push_back(std::move(request));
        co_return answer_;
    }
    std::vector<NetworkPolicyRequest> requests;

private:
    DeciderAnswer answer_;
};

// Wires a NetworkProxyState to the given config, a ScriptedReloader and audit metadata, with a
// fake resolver in which public.example and outside.example map to fixed addresses, so those names
// resolve without the network.
struct Harness {
    explicit Harness(NetworkProxyConfig config, NetworkProxyAuditMetadata metadata = {})
        : resolver(std::make_shared<FakeResolver>()),
          state(ConfigState::build(std::move(config)), std::make_shared<ScriptedReloader>(), std::move(metadata)) {
        resolver->table["public.example"] = {ip("93.184.216.34")};
        resolver->table["outside.example"] = {ip("93.184.216.35")};
        // The harness keeps its own pointer to the resolver, so a test can still edit the table
        // after the state holds it.
        state.set_host_resolver(resolver);
    }
    std::shared_ptr<FakeResolver> resolver;
    NetworkProxyState state;
};

// Flattens an outcome into one comparable string: "Allowed", or "Blocked(reason, verdict word,
// source word)"; for example, a decider deny with reason "no" gives "Blocked(no, deny, decider)".
// Any outcome that is not Allowed is read as Blocked.
std::string describe(const HostPolicyOutcome& outcome) {
    if (std::holds_alternative<HostPolicyAllowed>(outcome)) return "Allowed";
    const auto& blocked = std::get<HostPolicyBlocked>(outcome);
    return fmt::format("Blocked({}, {}, {})", blocked.reason, policy_verdict_word(blocked.decision),
                       decision_source_word(blocked.source));
}

// Maps field names to values, where a repeated name keeps its last value; the tests index it with
// operator[], so a missing field compares as a default value instead of failing the lookup.
std::map<std::string, qv::log::FieldValue> fields_of(const qv::log::Record& record) {
    std::map<std::string, qv::log::FieldValue> out;
    for (const auto& field : record.fields) out[field.name] = field.value;
    return out;
}

// The baseline lists decide allow-listed, deny-listed and local hosts without calling the decider,
// even one that would answer otherwise; only a host on neither list reaches it. When the decider
// allows, the event keeps the baseline reason not_allowed, names the decider as source and sets
// override true; an ask or deny verdict carries the decider's own reason and leaves override
// false.
TEST(EvaluateHostPolicy, OutcomesAndEvents) {
    struct Case {
        std::string name;
        std::string host;
        std::optional<DeciderAnswer> decider;  // none: no decider
        bool decider_called;
        std::string outcome;
        std::string decision, source, reason, override_flag;
    };
    const Case cases[] = {
        {"allow-listed, decider present", "public.example", DeciderAnswer{DeciderDeny{"nope", PolicyVerdict::Deny}},
         false, "Allowed", "allow", "baseline_policy", "allow", "false"},
        {"deny-listed, decider present", "denied.example", DeciderAnswer{DeciderAllow{}}, false,
         "Blocked(denied, deny, baseline_policy)", "deny", "baseline_policy", "denied", "false"},
        {"local, decider present", "localhost", DeciderAnswer{DeciderAllow{}}, false,
         "Blocked(not_allowed_local, deny, baseline_policy)", "deny", "baseline_policy", "not_allowed_local", "false"},
        {"outside, no decider", "outside.example", std::nullopt, false, "Blocked(not_allowed, deny, baseline_policy)",
         "deny", "baseline_policy", "not_allowed", "false"},
        {"outside, decider allows", "outside.example", DeciderAnswer{DeciderAllow{}}, true, "Allowed", "allow",
         "decider", "not_allowed", "true"},
        {"outside, decider asks", "outside.example", DeciderAnswer{DeciderDeny{"needs a human", PolicyVerdict::Ask}},
         true, "Blocked(needs a human, ask, decider)", "ask", "decider", "needs a human", "false"},
        {"outside, decider denies", "outside.example", DeciderAnswer{DeciderDeny{"no", PolicyVerdict::Deny}}, true,
         "Blocked(no, deny, decider)", "deny", "decider", "no", "false"},
    };
    // A fresh sink and harness for each case, so events and decider calls from earlier cases are
    // not counted.
    for (const auto& c : cases) {
        auto sink = std::make_shared<qv::log::CapturingSink>();
        qv::log::ScopedSink scoped(sink);
        Harness h(config_with_domains({"public.example"}, {"denied.example"}));
        std::shared_ptr<ScriptedDecider> decider;
        if (c.decider) decider = std::make_shared<ScriptedDecider>(*c.decider);
        NetworkPolicyRequest request{.host = c.host, .port = 443, .protocol = RequestProtocol::HttpsConnect,
                                     .client_address = "127.0.0.1:50000", .method = "CONNECT"};
        auto outcome = run_sync(evaluate_host_policy(h.state, decider, request));
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(describe(*outcome), c.outcome) << c.name;
        // decider_called is checked only when a decider was built; with none there is nothing to
        // count.
        if (decider) {
            EXPECT_EQ(decider->requests.size(), c.decider_called ? 1u : 0u) << c.name;
        }

        auto events = sink->records_for("lumex_otel.network_proxy");
        // One event per evaluation whatever the outcome, at Info with an empty message: all of its
        // content is in fields.
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].level, qv::log::Level::Info);
        EXPECT_EQ(events[0].message, "");
        auto fields = fields_of(events[0]);
        EXPECT_EQ(fields["network.policy.scope"], "domain") << c.name;
        EXPECT_EQ(fields["network.policy.decision"], c.decision) << c.name;
        EXPECT_EQ(fields["network.policy.source"], c.source) << c.name;
        EXPECT_EQ(fields["network.policy.reason"], c.reason) << c.name;
        EXPECT_EQ(fields["network.policy.override"], qv::log::FieldValue(c.override_flag == "true")) << c.name;
        EXPECT_EQ(fields["network.transport.protocol"], "https_connect");
        EXPECT_EQ(fields["server.address"], c.host);
        EXPECT_EQ(fields["server.port"], qv::log::FieldValue(std::uint16_t{443}));
        EXPECT_EQ(fields["http.request.method"], "CONNECT");
        EXPECT_EQ(fields["client.address"], "127.0.0.1:50000");
    }
}

// The decider gets a copy of the request carrying the scoped state's ids. The state's execution id
// replaces the request's, and its environment id fills the gap when the request has none. A
// request's own environment id wins over the state's, and an unscoped state gives nullopt for both
// ids, even clearing an execution id that the request set.
TEST(EvaluateHostPolicy, DeciderCopyCarriesTheStatesIds) {
    Harness h(config_with_domains({"public.example"}));
    h.state.register_execution("tok", {"env-state", "exec-state"});
    auto scoped = *h.state.for_execution_token("tok");
    auto decider = std::make_shared<ScriptedDecider>(DeciderAllow{});
    NetworkRequestDisconnect disconnect;

    NetworkPolicyRequest without_env{.host = "outside.example", .port = 80, .protocol = RequestProtocol::Http,
                                     .execution_id = "set-by-road", .disconnect = disconnect,
                                     .decider_context = "ctx"};
    // First call: scoped state, request without an environment id.
    ASSERT_TRUE(run_sync(evaluate_host_policy(scoped, decider, without_env)));
    NetworkPolicyRequest with_env = without_env;
    with_env.environment_id = "env-road";
    // Second call: scoped state, request with its own environment id.
    ASSERT_TRUE(run_sync(evaluate_host_policy(scoped, decider, with_env)));
    // Third call: the unscoped state.
    ASSERT_TRUE(run_sync(evaluate_host_policy(h.state, decider, without_env)));

    ASSERT_EQ(decider->requests.size(), 3u);
    EXPECT_EQ(decider->requests[0].environment_id, "env-state");
    EXPECT_EQ(decider->requests[0].execution_id, "exec-state");
    EXPECT_EQ(decider->requests[0].decider_context, "ctx");
    // The copy refers to the same disconnect cell, so a value stored through either is seen by
    // both.
    EXPECT_EQ(decider->requests[0].disconnect, disconnect);  // shared, not copied
    EXPECT_EQ(decider->requests[1].environment_id, "env-road");
    EXPECT_EQ(decider->requests[2].environment_id, std::nullopt);
    EXPECT_EQ(decider->requests[2].execution_id, std::nullopt);
    // The road's own request is untouched.
    EXPECT_EQ(without_env.environment_id, std::nullopt);
    EXPECT_EQ(without_env.execution_id, "set-by-road");
}

// When the state's host decision fails, here through a reload error, that error becomes the
// outcome. No event is written and the decider is never called.
TEST(EvaluateHostPolicy, HostDecisionErrorWritesNoEvent) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    auto reloader = std::make_shared<ScriptedReloader>();
    NetworkProxyState state(ConfigState::build(config_with_domains({"*"})), reloader);
    // Queued after the state is built, so the failure is met during evaluation.
    reloader->push_error("reload broke");
    auto decider = std::make_shared<ScriptedDecider>(DeciderAllow{});
    auto outcome = run_sync(evaluate_host_policy(state, decider, NetworkPolicyRequest{.host = "x.example", .port = 1}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "reload broke");
    EXPECT_TRUE(sink->records_for("lumex_otel.network_proxy").empty());
    EXPECT_TRUE(decider->requests.empty());
}

// Field names in record order, duplicates kept, for checking the exact sequence.
std::vector<std::string> names_of(const qv::log::Record& record) {
    std::vector<std::string> out;
    for (const auto& field : record.fields) out.push_back(field.name);
    return out;
}

// A domain event with full metadata has 22 fields. The timestamp at index 1 is checked by shape
// only, because its value changes; every other field is compared exactly, in order. Request fields
// that were never set print as "none" (method) and "unknown" (client address), and the scoped
// state supplies execution.id.
TEST(AuditEvent, FullFieldListInOrder) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    NetworkProxyAuditMetadata metadata{"conv-1", "1.2.3",  "acct-1", "api_key", "cli",
                                       "a@b.c",  "xterm",  "model-x", "slug-y"};
    Harness h(config_with_domains({"public.example"}), metadata);
    h.state.register_execution("tok", {"env", "exec-7"});
    auto scoped_state = *h.state.for_execution_token("tok");
    ASSERT_TRUE(run_sync(evaluate_host_policy(scoped_state, nullptr,
                                              NetworkPolicyRequest{.host = "public.example", .port = 8443,
                                                                   .protocol = RequestProtocol::Socks5Tcp})));
    auto events = sink->records_for("lumex_otel.network_proxy");
    ASSERT_EQ(events.size(), 1u);
    const auto& fields = events[0].fields;
    ASSERT_EQ(fields.size(), 22u);
    EXPECT_EQ(fields[1].name, "event.timestamp");
    // 2026-03-01T08:09:10.042Z: digits everywhere but at these positions.
    const std::string stamp = fields[1].value.to_string();
    // 24 characters: four-digit year, then month, day, hours, minutes, seconds, milliseconds and a
    // trailing Z.
    ASSERT_EQ(stamp.size(), 24u) << stamp;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        // Separator positions, e.g. index 4 is the '-' after the year and index 23 the final 'Z';
        // every other index must be a digit.
        const std::map<std::size_t, char> fixed = {{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'},
                                                   {16, ':'}, {19, '.'}, {23, 'Z'}};
        if (auto it = fixed.find(i); it != fixed.end()) {
            EXPECT_EQ(stamp[i], it->second) << stamp;
        } else {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
        }
    }
    // With the timestamp removed, the remaining 21 fields can be compared as one vector.
    std::vector<qv::log::Field> without_time = fields;
    without_time.erase(without_time.begin() + 1);
    EXPECT_EQ(without_time, (std::vector<qv::log::Field>{
                                {"event.name", "lumex.network_proxy.policy_decision"},
                                {"conversation.id", "conv-1"},
                                {"app.version", "1.2.3"},
                                {"auth_mode", "api_key"},
                                {"originator", "cli"},
                                {"user.account_id", "acct-1"},
                                {"user.email", "a@b.c"},
                                {"terminal.type", "xterm"},
                                {"model", "model-x"},
                                {"slug", "slug-y"},
                                {"network.policy.scope", "domain"},
                                {"network.policy.decision", "allow"},
                                {"network.policy.source", "baseline_policy"},
                                {"network.policy.reason", "allow"},
                                {"network.transport.protocol", "socks5_tcp"},
                                {"server.address", "public.example"},
                                {"server.port", std::uint16_t{8443}},
                                {"http.request.method", "none"},
                                {"client.address", "unknown"},
                                {"execution.id", "exec-7"},
                                {"network.policy.override", false},
                            }));
}

// A non-domain event with default metadata has 12 fields: no metadata fields and no execution.id.
// The caller passes the decision word ("deny") directly instead of having it derived from an
// outcome.
TEST(AuditEvent, NonDomainWithoutMetadata) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    Harness h(NetworkProxyConfig{});
    emit_non_domain_policy_decision_audit_event(
        h.state,
        NonDomainAuditEventArgs{.method = "POST", .source = DecisionSource::ModeGuard,
                                .reason = "method_not_allowed", .host = "unix-socket", .port = 0,
                                .protocol = RequestProtocol::Http},
        "deny");
    auto events = sink->records_for("lumex_otel.network_proxy");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(names_of(events[0]),
              (std::vector<std::string>{"event.name", "event.timestamp", "network.policy.scope",
                                        "network.policy.decision", "network.policy.source", "network.policy.reason",
                                        "network.transport.protocol", "server.address", "server.port",
                                        "http.request.method", "client.address", "network.policy.override"}));
    auto fields = fields_of(events[0]);
    EXPECT_EQ(fields["network.policy.scope"], "non_domain");
    EXPECT_EQ(fields["network.policy.decision"], "deny");
    EXPECT_EQ(fields["network.policy.source"], "mode_guard");
    // Port 0 is reported as given, not dropped.
    EXPECT_EQ(fields["server.port"], qv::log::FieldValue(std::uint16_t{0}));
    EXPECT_EQ(fields["network.policy.override"], qv::log::FieldValue(false));
    EXPECT_EQ(fields["http.request.method"], "POST");
    EXPECT_EQ(fields["client.address"], "unknown");
}

// Protocol, source, verdict, scope and mode words are lower snake_case, while fmt formatting of
// NetworkMode and host_mitm_requirement_name print the enumerator's own spelling.
TEST(Words, EnumerationsAsWritten) {
    EXPECT_EQ(request_protocol_word(RequestProtocol::Http), "http");
    EXPECT_EQ(request_protocol_word(RequestProtocol::HttpsConnect), "https_connect");
    EXPECT_EQ(request_protocol_word(RequestProtocol::Socks5Tcp), "socks5_tcp");
    EXPECT_EQ(request_protocol_word(RequestProtocol::Socks5Udp), "socks5_udp");
    EXPECT_EQ(decision_source_word(DecisionSource::ProxyState), "proxy_state");
    EXPECT_EQ(policy_verdict_word(PolicyVerdict::Ask), "ask");
    EXPECT_EQ(policy_scope_word(PolicyScope::NonDomain), "non_domain");
    EXPECT_EQ(network_mode_word(NetworkMode::Limited), "limited");
    EXPECT_EQ(fmt::format("{}", NetworkMode::Full), "Full");
    EXPECT_EQ(host_mitm_requirement_name(HostMitmRequirement::Tls), "Tls");
}

// A guard writes to the cell only when it is destroyed armed, with a start time. A disarmed guard,
// or one with no start, leaves the cell empty, and once a value is stored later guards do not
// replace it.
TEST(RequestDisconnect, GuardStoresOnceAndOnlyWhenArmed) {
    NetworkRequestDisconnect cell;
    { HttpRequestGuard disarmed(cell, std::nullopt); }
    EXPECT_EQ(cell.get(), std::nullopt);
    {
        HttpRequestGuard guard(cell, std::chrono::steady_clock::now());
        guard.disarm();
    }
    EXPECT_EQ(cell.get(), std::nullopt);
    { HttpRequestGuard future_start(cell, std::chrono::steady_clock::now() + 1h); }
    EXPECT_EQ(cell.get(), std::chrono::nanoseconds::zero());
    { HttpRequestGuard later(cell, std::chrono::steady_clock::now() - 5s); }
    EXPECT_EQ(cell.get(), std::chrono::nanoseconds::zero());  // the first value stays
}

// A decider that never answers, so the HTTP request is abandoned mid-decision.
class SilentDecider final : public NetworkPolicyDecider {
public:
    // Waits on a 24-hour timer, so the evaluation stays suspended inside decide for the whole
    // test.
    boost::asio::awaitable<DeciderAnswer> decide(NetworkPolicyRequest) override {
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 24h);
        co_await forever.async_wait(boost::asio::use_awaitable);
        co_return DeciderAllow{};
    }
};

// Awaits a tracked evaluation that should never finish; the failure line runs only if the silent
// decider somehow answered.
boost::asio::awaitable<void> evaluate_tracked(NetworkProxyState state, std::shared_ptr<NetworkPolicyDecider> decider,
                                              NetworkPolicyRequest request, NetworkRequestDisconnect cell,
                                              std::chrono::steady_clock::time_point start) {
    auto outcome = co_await cell.track_http_request(start, evaluate_host_policy(state, decider, request));
    ADD_FAILURE() << "an evaluation with a silent decider completed";
    (void)outcome;
}

// A tracked evaluation that completes stores nothing. One whose coroutine frame is destroyed while
// still suspended stores the time since its start.
TEST(RequestDisconnect, TrackedEvaluation) {
    Harness h(config_with_domains({"public.example"}));
    NetworkRequestDisconnect completed;
    // Three seconds in the past, so the stored time can be checked against a known lower bound.
    auto start = std::chrono::steady_clock::now() - 3s;
    auto outcome = run_sync(completed.track_http_request(
        start, evaluate_host_policy(h.state, nullptr, NetworkPolicyRequest{.host = "public.example", .port = 80})));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(completed.get(), std::nullopt);

    NetworkRequestDisconnect abandoned;
    {
        boost::asio::io_context context;
        auto decider = std::make_shared<SilentDecider>();
        NetworkPolicyRequest request{.host = "outside.example", .port = 80, .disconnect = abandoned};
        // The completion handler ignores any exception; the coroutine is expected never to
        // complete.
        boost::asio::co_spawn(context, evaluate_tracked(h.state, decider, request, abandoned, start),
                              [](std::exception_ptr) {});
        // 200 ms lets the evaluation reach the decider's timer; while it is only suspended, the
        // cell stays empty.
        context.run_for(200ms);
        EXPECT_EQ(abandoned.get(), std::nullopt);
    }  // the suspended evaluation is destroyed with its context
    // Destroying the context destroyed the suspended frame, which stored the elapsed time, at
    // least the three-second head start.
    ASSERT_TRUE(abandoned.get());
    EXPECT_GE(*abandoned.get(), 3s);
}

}  // namespace
}  // namespace qv::network_proxy
