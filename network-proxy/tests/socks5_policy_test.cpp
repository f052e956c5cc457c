/*
 * Tests how the SOCKS5 side of the network proxy decides, dials, relays and starts up, against a
 * proxy state built in memory. Socks5Harness turns a Setup into a NetworkProxyState with a
 * scripted reloader, a fixed-answer resolver and an optional decider. Each table-driven suite runs
 * one step (decide_socks5_tcp, handle_socks5_tcp, inspect_socks5_udp, proxy_socks5_tcp) and checks
 * four things against the case row: the outcome, the single refusal record, the "non_domain" audit
 * reasons and the SOCKS5 log lines, which a CapturingSink collects. The stream and tunnel tests
 * pair a coroutine step on an io_context with a blocking client thread and a threaded
 * StreamTarget. The last suites check that each listener closes a descriptor it cannot use and
 * that it announces an IPv6 address in brackets.
 */
#include "socks5/policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "network_proxy/connect_policy.hpp"
#include "network_proxy/http_proxy.hpp"
#include "network_proxy/policy.hpp"
#include "network_proxy/socket_util.hpp"
#include "network_proxy/socks5.hpp"
#include "loopback_peers.hpp"
#include "mitm/test_ca.hpp"
#include "mitm/session.hpp"
#include "socks5/stream.hpp"
#include "test_support.hpp"
#include "tunnel_pump.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy {
namespace {

using namespace qv::network_proxy::testing;
namespace asio = boost::asio;

// Goes into the child environment as GH_TOKEN in cases that set `brokered`, so that the state has
// a credential to broker for api.github.com.
const std::string GITHUB_TOKEN = "ghp_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3z5A");

// The decisions only carry the interception state along, so a pointer that
// is never followed stands in for one.
std::shared_ptr<const MitmState> stand_in_mitm_state() {
    // The aliasing constructor shares ownership with one static int and points at that int's
    // storage. Every call therefore returns an equal pointer, and
    // InterceptedTargetIsDeferredAsSent relies on that when it compares the decision's state with
    // a fresh call.
    static const auto owner = std::make_shared<int>(0);
    return std::shared_ptr<const MitmState>(owner, reinterpret_cast<const MitmState*>(owner.get()));
}

// Its answer does not depend on the request, so any host that reaches the decider is refused with
// the Ask verdict. The refusal record then reads "... needs a human socks5 ... ask decider ...".
class AskingDecider final : public NetworkPolicyDecider {
public:
    // The reason string becomes the record's reason field and the "reason=" part of the WARN line,
    // as the decider_asks case shows.
    asio::awaitable<DeciderAnswer> decide(NetworkPolicyRequest) override {
        co_return DeciderDeny{"needs a human", PolicyVerdict::Ask};
    }
};

// How the state of one case is set up.
struct Setup {
    // False makes the configuration disabled. In every case that clears it, the refusal comes back
    // as "network proxy is disabled" or, before that check is reached, as "invalid host".
    bool enabled = true;
    // Selects NetworkMode::Limited instead of NetworkMode::Full; the mode word then shows up as
    // the record's last field ("limited" or "full").
    bool limited = false;
    bool mitm = false;            // an interception state is configured
    bool hooked = false;          // "hooked.example" has interception hooks
    bool brokered = false;        // a GitHub token is brokered for api.github.com
    bool asking_decider = false;  // a decider that asks about hosts outside the allow list
    bool reload_fails = false;    // the first state read fails
};

// Each case builds a fresh harness, so no blocked records or resolver lookups carry over from one
// case to the next.
struct Socks5Harness {
    explicit Socks5Harness(const Setup& setup) : reloader(std::make_shared<ScriptedReloader>()), resolver(std::make_shared<FakeResolver>()) {
        // The bare address is on the list, so the address case is allowed. outside.example is left
        // off the list but still gets a resolver entry, so refusing it shows the policy's choice
        // and not a failed lookup.
        auto config = config_with_domains({"public.example", "hooked.example", "api.github.com", "93.184.216.34"});
        config.enabled = setup.enabled;
        config.mode = setup.limited ? NetworkMode::Limited : NetworkMode::Full;
        config.credential_broker_enabled = setup.brokered;
        // Only the `mitm` flag attaches an interception state. Without it, every case that needs
        // interception fails with "MITM required for limited HTTPS.".
        auto built = ConfigState::build(std::move(config), setup.mitm ? stand_in_mitm_state() : nullptr);
        // An empty hook set is enough: what counts is that the host has an entry in the map. With
        // an entry the host is logged with host_mitm_requirement=Always.
        if (setup.hooked) built.mitm_hooks["hooked.example"] = {};
        // The state keeps the reloader, so anything pushed onto the reloader later (an error here,
        // a second configuration in DialHarness) is what its later reads return.
        state.emplace(std::move(built), reloader);
        // These addresses are what a name lookup returns; the test asserts that a host outside the
        // allow list never reaches this table.
        resolver->table["public.example"] = {ip("93.184.216.34")};
        resolver->table["hooked.example"] = {ip("93.184.216.34")};
        resolver->table["api.github.com"] = {ip("140.82.112.5")};
        resolver->table["outside.example"] = {ip("93.184.216.35")};
        state->set_host_resolver(resolver);
        if (setup.brokered) {
            EnvironmentMap env{{"GH_TOKEN", GITHUB_TOKEN}};
            // Must run after the state exists. It registers the token for brokering, which makes
            // api.github.com require TLS interception (host_mitm_requirement=Tls).
            state->virtualize_child_credentials(env);
        }
        if (setup.asking_decider) decider = std::make_shared<AskingDecider>();
        // Queued after the state was built, so the step's own state read is the one that fails and
        // yields "proxy error" with an ERROR line and no record.
        if (setup.reload_fails) reloader->push_error("reload failed");
    }

    // The state's one refusal record, written out; "" when there is none.
    std::string record() const {
        // A snapshot returns the records together with a total; only the records are checked here.
        auto [records, total] = state->blocked_snapshot();
        if (records.empty()) return "";
        // A case never produces more than one refusal, so a second record fails the test even
        // though only the first is formatted.
        EXPECT_EQ(records.size(), 1U);
        const auto& r = records.front();
        return fmt::format("{} {} {} {} {} {} {} {}", r.host, r.reason, r.protocol, r.client.value_or("-"),
                           r.decision.value_or("-"), r.source.value_or("-"), r.port ? std::to_string(*r.port) : "-",
                           r.mode ? network_mode_word(*r.mode) : "-");
    }

    std::shared_ptr<ScriptedReloader> reloader;
    std::shared_ptr<FakeResolver> resolver;
    std::optional<NetworkProxyState> state;
    std::shared_ptr<NetworkPolicyDecider> decider;
};

// The reasons of the "non_domain" audit events, in order.
std::vector<std::string> non_domain_audits(const qv::log::CapturingSink& sink) {
    std::vector<std::string> reasons;
    // Only records for the audit target are read; within one record the last matching field of
    // each name wins.
    for (const auto& record : sink.records_for(AUDIT_LOG_TARGET)) {
        std::string scope, reason;
        for (const auto& field : record.fields) {
            if (field.name == "network.policy.scope") scope = field.value.to_string();
            if (field.name == "network.policy.reason") reason = field.value.to_string();
        }
        // A record without a scope field leaves `scope` empty and is skipped, so the result holds
        // only the reasons of non_domain events.
        if (scope == "non_domain") reasons.push_back(reason);
    }
    return reasons;
}

// The SOCKS5 log lines as "LEVEL message".
std::vector<std::string> socks5_lines(const qv::log::CapturingSink& sink) {
    // The level is written by name, e.g. "WARN SOCKS blocked (...)", which is the form the case
    // tables use.
    std::vector<std::string> lines;
    for (const auto& record : sink.records_for(SOCKS5_LOG_TARGET)) {
        lines.push_back(fmt::format("{} {}", qv::log::level_name(record.level), record.message));
    }
    return lines;
}

// ---- CONNECT ----

struct ConnectCase {
    const char* name;
    Setup setup;
    std::string host;  // as the client sent it
    std::uint16_t port;
    // A successful decision is compared through socks_mitm_mode_name ("Disabled", "Enabled",
    // "DetectTls"); a failed one through its error message.
    std::string outcome;  // the interception mode, or the error's message
    std::string record;   // as Socks5Harness::record writes it
    std::vector<std::string> audits;
    std::vector<std::string> lines;
    // Checked only when the decision fails; successful rows keep Succeeded just to fill the field.
    socks5::ReplyCode reply = socks5::ReplyCode::Succeeded;
    // Makes gtest print just the case name instead of dumping the whole struct.
    friend void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }
};

class DecideSocks5Tcp : public ::testing::TestWithParam<ConnectCase> {};

constexpr std::string_view SOCKS_CLIENT = "127.0.0.1:40000";

TEST_P(DecideSocks5Tcp, Outcome) {
    const auto& c = GetParam();
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    Socks5Harness h(c.setup);
    // An address literal becomes the address alternative of Target::host and anything else stays
    // text, the same split a SOCKS5 request makes between address and domain targets.
    const auto ip_target = parse_ip_literal(c.host);
    socks5::ConnectRequest request{
        .target = {ip_target ? decltype(socks5::Target::host)(*ip_target) : decltype(socks5::Target::host)(c.host),
                   c.port},
        .client = {asio::ip::make_address("127.0.0.1"), 40000}};
    // "env-1" is passed as the optional environment identifier; h.decider is null unless the case
    // asked for AskingDecider.
    auto decision = run_sync(decide_socks5_tcp(request, h.state, std::optional<std::string>("env-1"), h.decider));

    if (decision) {
        EXPECT_EQ(socks_mitm_mode_name(decision->mitm_mode), c.outcome);
        // Asserts that a successful decision carries an interception state exactly when its mode
        // is not Disabled.
        EXPECT_EQ(decision->mitm_state != nullptr, decision->mitm_mode != SocksMitmMode::Disabled);
        // The decision's host is normalised: "Public.EXAMPLE." comes back as "public.example",
        // lower case and without the trailing dot.
        EXPECT_EQ(decision->host, normalize_host(c.host));
    } else {
        EXPECT_EQ(decision.error().message(), c.outcome);
        // Policy refusals map to NotAllowed, while an invalid host and an unreadable state map to
        // ConnectionRefused.
        EXPECT_EQ(socks5::reply_code_for(decision.error()), c.reply);
    }
    EXPECT_EQ(h.record(), c.record);
    EXPECT_EQ(non_domain_audits(*sink), c.audits);
    EXPECT_EQ(socks5_lines(*sink), c.lines);
    // A name outside the allow list is refused without a lookup: the lookup
    // alone would carry the name out to a name server.
    if (c.record.find(" not_allowed ") != std::string::npos) {
        EXPECT_TRUE(h.resolver->asked().empty());
    }
}

// `change` is a generic lambda that edits a default Setup. It lets the table rows below name only
// the flags they change.
Setup with(auto change) {
    Setup setup;
    change(setup);
    return setup;
}

// The rows show the order of the checks. The host's validity comes first, because ".." with the
// proxy disabled gives "invalid host" and no record. The disabled state comes next, ahead of
// limited mode. The limited-mode port guard runs before the host policy, so port 80 is refused
// with no "allowed" line. Where interception is required but missing, the "allowed" line is
// written first and the mode-guard WARN follows it.
const ConnectCase CONNECT_CASES[] = {
    {"allowed_dialled_directly", {}, "public.example", 80, "Disabled", "", {},
     {"INFO SOCKS allowed (client=127.0.0.1:40000, host=public.example, port=80)"}, socks5::ReplyCode::Succeeded},
    {"host_normalised_for_policy_and_lines", {}, "Public.EXAMPLE.", 80, "Disabled", "", {},
     {"INFO SOCKS allowed (client=127.0.0.1:40000, host=public.example, port=80)"}, socks5::ReplyCode::Succeeded},
    {"allowed_address", {}, "93.184.216.34", 443, "Disabled", "", {},
     {"INFO SOCKS allowed (client=127.0.0.1:40000, host=93.184.216.34, port=443)"}, socks5::ReplyCode::Succeeded},
    {"host_of_dots_is_invalid", with([](Setup& s) { s.enabled = false; }), "..", 80, "invalid host", "", {}, {},
     socks5::ReplyCode::ConnectionRefused},
    {"proxy_disabled_first", with([](Setup& s) { s.enabled = false, s.limited = true; }), "outside.example", 80,
     "network proxy is disabled", "outside.example proxy_disabled socks5 127.0.0.1:40000 deny proxy_state 80 -",
     {"proxy_disabled"},
     {"WARN SOCKS blocked; proxy disabled (client=127.0.0.1:40000, host=outside.example)"},
     socks5::ReplyCode::NotAllowed},
    {"limited_mode_refuses_port_80_before_the_host_policy", with([](Setup& s) { s.limited = true, s.mitm = true; }),
     "public.example", 80, "Method not allowed in limited mode.",
     "public.example method_not_allowed socks5 127.0.0.1:40000 deny mode_guard 80 limited", {"method_not_allowed"},
     {"WARN SOCKS blocked; limited mode only supports HTTPS MITM (client=127.0.0.1:40000, host=public.example, "
      "port=80)"},
     socks5::ReplyCode::NotAllowed},
    {"limited_mode_443_without_mitm_state", with([](Setup& s) { s.limited = true; }), "public.example", 443,
     "MITM required for limited HTTPS.",
     "public.example mitm_required socks5 127.0.0.1:40000 deny mode_guard 443 limited", {"mitm_required"},
     {"INFO SOCKS allowed (client=127.0.0.1:40000, host=public.example, port=443)",
      "WARN SOCKS blocked; MITM required to enforce HTTPS policy (client=127.0.0.1:40000, host=public.example, "
      "mode=Limited, host_mitm_requirement=None, https_target=true)"},
     socks5::ReplyCode::NotAllowed},
    {"limited_mode_443_intercepted", with([](Setup& s) { s.limited = true, s.mitm = true; }), "public.example", 443,
     "Enabled", "", {},
     {"INFO SOCKS allowed (client=127.0.0.1:40000, host=public.example, port=443)",
      "INFO SOCKS MITM selected (client=127.0.0.1:40000, host=public.example, port=443, mode=Limited, "
      "mitm_mode=Enabled)"}, socks5::ReplyCode::Succeeded},
    {"outside_the_allow_list", {}, "outside.example", 443, "Domain not in allowlist.",
     "outside.example not_allowed socks5 127.0.0.1:40000 deny baseline_policy 443 -", {},
     {"WARN SOCKS blocked (client=127.0.0.1:40000, host=outside.example, reason=not_allowed)"},
     socks5::ReplyCode::NotAllowed},
    {"local_address", {}, "127.0.0.1", 8080, "Sandbox policy blocks local/private network addresses.",
     "127.0.0.1 not_allowed_local socks5 127.0.0.1:40000 deny baseline_policy 8080 -", {},
     {"WARN SOCKS blocked (client=127.0.0.1:40000, host=127.0.0.1, reason=not_allowed_local)"},
     socks5::ReplyCode::NotAllowed},
    {"decider_asks", with([](Setup& s) { s.asking_decider = true; }), "outside.example", 443,
     "Request blocked by network policy.", "outside.example needs a human socks5 127.0.0.1:40000 ask decider 443 -",
     {}, {"WARN SOCKS blocked (client=127.0.0.1:40000, host=outside.example, reason=needs a human)"},
     socks5::ReplyCode::NotAllowed},
    {"hooked_host_off_443_even_with_mitm_state", with([](Setup& s) { s.hooked = true, s.mitm = true; }),
     "hooked.example", 80, "MITM required for limited HTTPS.",
     "hooked.example mitm_required socks5 127.0.0.1:40000 deny mode_guard 80 full", {"mitm_required"},
     {"INFO SOCKS allowed (client=127.0.0.1:40000, host=hooked.example, port=80)",
      "WARN SOCKS blocked; MITM required to enforce HTTPS policy (client=127.0.0.1:40000, host=hooked.example, "
      "mode=Full, host_mitm_requirement=Always, https_target=false)"},
     socks5::ReplyCode::NotAllowed},
    {"hooked_host_443_intercepted", with([](Setup& s) { s.hooked = true, s.mitm = true; }), "hooked.example", 443,
     "Enabled", "", {},
     {"INFO SOCKS allowed (client=127.0.0.1:40000, host=hooked.example, port=443)",
      "INFO SOCKS MITM selected (client=127.0.0.1:40000, host=hooked.example, port=443, mode=Full, "
      "mitm_mode=Enabled)"}, socks5::ReplyCode::Succeeded},
    {"brokered_host_detects_tls_on_any_port", with([](Setup& s) { s.brokered = true, s.mitm = true; }),
     "api.github.com", 8443, "DetectTls", "", {},
     {"INFO SOCKS allowed (client=127.0.0.1:40000, host=api.github.com, port=8443)",
      "INFO SOCKS MITM selected (client=127.0.0.1:40000, host=api.github.com, port=8443, mode=Full, "
      "mitm_mode=DetectTls)"}, socks5::ReplyCode::Succeeded},
    {"brokered_host_without_mitm_state", with([](Setup& s) { s.brokered = true; }), "api.github.com", 443,
     "MITM required for limited HTTPS.",
     "api.github.com mitm_required socks5 127.0.0.1:40000 deny mode_guard 443 full", {"mitm_required"},
     {"INFO SOCKS allowed (client=127.0.0.1:40000, host=api.github.com, port=443)",
      "WARN SOCKS blocked; MITM required to enforce HTTPS policy (client=127.0.0.1:40000, host=api.github.com, "
      "mode=Full, host_mitm_requirement=Tls, https_target=true)"},
     socks5::ReplyCode::NotAllowed},
    {"unreadable_state", with([](Setup& s) { s.reload_fails = true; }), "public.example", 443, "proxy error", "", {},
     {"ERROR failed to read enabled state: reload failed"}, socks5::ReplyCode::ConnectionRefused},
};

// The name generator gives each instantiated test its row's name, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Cases, DecideSocks5Tcp, ::testing::ValuesIn(CONNECT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// With no connection state the step fails before it reads anything: there is no record, no log
// check and no decider.
TEST(DecideSocks5Tcp, WithoutConnectionStateNothingIsRead) {
    auto decision = run_sync(decide_socks5_tcp(
        socks5::ConnectRequest{.target = {std::string("public.example"), 443}, .client = {}}, std::nullopt,
        std::nullopt, nullptr));
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error().message(), "missing state");
    EXPECT_EQ(socks5::reply_code_for(decision.error()), socks5::ReplyCode::ConnectionRefused);
}

// ---- the CONNECT step with its dial ----

// A state that allows 127.0.0.1 by name, so that the dialer may reach a
// loopback origin.
struct DialHarness {
    DialHarness() {
        Setup setup;
        setup.hooked = true;
        setup.mitm = true;
        harness.emplace(setup);
        auto config = config_with_domains({"127.0.0.1", "hooked.example"});
        auto built = ConfigState::build(std::move(config), stand_in_mitm_state());
        built.mitm_hooks["hooked.example"] = {};
        // The state reads this configuration on its next read, so the CONNECT step sees the
        // loopback address allowed.
        harness->reloader->push(std::move(built));
    }
    std::optional<Socks5Harness> harness;
};

// Runs the CONNECT step for `target` on `io`, which must outlive the
// connection it answers (a dialled stream belongs to it).
Result<Socks5TcpConnection> run_connect_step(asio::io_context& io, DialHarness& d, socks5::Target target) {
    // The request is a local whose address the coroutine captures, so it must stay alive until
    // `io` stops running the step.
    const socks5::ConnectRequest request{.target = std::move(target),
                                         .client = {asio::ip::make_address("127.0.0.1"), 40000}};
    // Filled only when the coroutine finishes. If it is empty after run_for, the step is still
    // pending and still holds references to this frame.
    std::optional<Result<Socks5TcpConnection>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out.emplace(
                co_await handle_socks5_tcp(request, d.harness->state, std::nullopt, *d.harness->state, nullptr));
        },
        asio::detached);
    // Runs at most 20 seconds. The step never hands control back to the caller, so run_for both
    // drives it and caps it.
    io.run_for(std::chrono::seconds(20));
    if (!out) {
        ADD_FAILURE() << "the CONNECT step did not finish in time";
        // Aborts rather than returning: a return would leave the detached coroutine pointing at
        // `request` and `out` after this frame is gone.
        std::abort();
    }
    return std::move(*out);
}

// The origin's io_context is never run. The kernel completes the TCP handshake against the listen
// backlog, which is enough for the dial to succeed.
TEST(HandleSocks5Tcp, DialsTheTargetAndRepliesWithTheStreamsLocalAddress) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    DialHarness d;
    asio::io_context io;
    asio::io_context origin_io;
    auto origin = open_tcp_listener(origin_io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}).value();
    const std::uint16_t port = origin.local_endpoint().port();

    // The target is given as an address and the port is the listener's ephemeral one.
    auto connection = run_connect_step(io, d, {*parse_ip_literal("127.0.0.1"), port});
    ASSERT_TRUE(connection) << connection.error().full_chain();
    // An allowed target without hooks is dialled at once, so the result is the direct alternative
    // holding the connected stream.
    auto* direct = std::get_if<Socks5Direct>(&*connection);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->stream.remote_endpoint().port(), port);
    // The reply's bound address is the dialled stream's local endpoint on 127.0.0.1.
    const auto bound = socks5_bound_address(*connection);
    EXPECT_EQ(bound.ip.to_string(), "127.0.0.1");
    EXPECT_EQ(bound.port, direct->stream.local_endpoint().port());

    const auto lines = socks5_lines(*sink);
    // The three lines are the "allowed" line, the start of the dial and the end of the dial. The
    // last one is matched by prefix because elapsed_ms varies.
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[1], fmt::format("INFO SOCKS upstream dial started (host=127.0.0.1, port={})", port));
    EXPECT_TRUE(lines[2].starts_with(
        fmt::format("INFO SOCKS upstream dial established (host=127.0.0.1, port={}, elapsed_ms=", port)))
        << lines[2];
}

TEST(HandleSocks5Tcp, FailedDialIsTheDialersErrorAndRepliesConnectionRefused) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    DialHarness d;
    asio::io_context io;
    std::uint16_t port = 0;
    {
        // A port that was just free: nothing listens there any more.
        asio::io_context io;
        // The listener and its io_context are destroyed when this block ends, which frees the port
        // so that the dial below is refused.
        port = open_tcp_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0})
                   .value()
                   .local_endpoint()
                   .port();
    }
    auto connection = run_connect_step(io, d, {*parse_ip_literal("127.0.0.1"), port});
    ASSERT_FALSE(connection);
    // The error message is the dialer's context, not the socket error underneath it, and its reply
    // code is ConnectionRefused.
    EXPECT_EQ(connection.error().message(), CONNECT_ERROR_CONTEXT);
    EXPECT_EQ(socks5::reply_code_for(connection.error()), socks5::ReplyCode::ConnectionRefused);
    const auto lines = socks5_lines(*sink);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_TRUE(
        lines[2].starts_with(fmt::format("WARN SOCKS upstream dial failed (host=127.0.0.1, port={}, elapsed_ms=", port)))
        << lines[2];
}

TEST(HandleSocks5Tcp, InterceptedTargetIsDeferredAsSent) {
    DialHarness d;
    asio::io_context io;
    // Hooked.Example on 443 with an interception state selects interception, so nothing is
    // dialled.
    auto connection = run_connect_step(io, d, {std::string("Hooked.Example"), 443});
    ASSERT_TRUE(connection) << connection.error().full_chain();
    auto* mitm = std::get_if<Socks5Mitm>(&*connection);
    ASSERT_NE(mitm, nullptr);
    // The target keeps the client's spelling: only the decision normalises the host.
    EXPECT_EQ(mitm->target.host_text(), "Hooked.Example");
    // The two shared_ptrs compare equal because both point at the same static storage.
    EXPECT_EQ(mitm->mitm_state, stand_in_mitm_state());
    EXPECT_EQ(mitm->mode, NetworkMode::Full);
    // Nothing has been dialled yet, so the reply reports the unspecified endpoint.
    EXPECT_EQ(socks5_bound_address(*connection), socks5::unspecified_endpoint());
}

// ---- UDP ----

struct UdpCase {
    const char* name;
    Setup setup;
    std::string remote;  // an address
    std::uint16_t port;
    // An allowed datagram produces no log line and no record; only its verdict shows that it is
    // relayed.
    std::string outcome;  // "relay" or the error's message
    std::string record;
    std::vector<std::string> audits;
    std::vector<std::string> lines;
    friend void PrintTo(const UdpCase& c, std::ostream* out) { *out << c.name; }
};

class InspectSocks5Udp : public ::testing::TestWithParam<UdpCase> {};

TEST_P(InspectSocks5Udp, Outcome) {
    const auto& c = GetParam();
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    Socks5Harness h(c.setup);
    // The inspection's payload is a view into this string, which stays alive until run_sync
    // returns.
    const std::string payload = "datagram";
    // Direction ToTarget is inspected: the remote endpoint is the destination the client named.
    const socks5::UdpInspection datagram{
        .direction = socks5::UdpDirection::ToTarget,
        .remote = {ip(c.remote), c.port},
        .payload = {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()},
        .client = {asio::ip::make_address("::1"), 5000}};
    // "env-1" is passed as the environment identifier; the decider is null in every UDP row.
    auto verdict = run_sync(inspect_socks5_udp(datagram, std::optional<std::string>("env-1"), *h.state, h.decider));
    // Turns a successful verdict into "relay", so one string column covers both outcomes.
    EXPECT_EQ(verdict ? "relay" : verdict.error().message(), c.outcome);
    EXPECT_EQ(h.record(), c.record);
    EXPECT_EQ(non_domain_audits(*sink), c.audits);
    EXPECT_EQ(socks5_lines(*sink), c.lines);
}

// In the UDP rows, limited mode refuses even port 443, because there is no interception for
// datagrams, and it writes no WARN line. An IPv6 client is written "[::1]:5000".
const UdpCase UDP_CASES[] = {
    {"allowed_address_relayed_silently", {}, "93.184.216.34", 53, "relay", "", {}, {}},
    {"proxy_disabled", with([](Setup& s) { s.enabled = false; }), "93.184.216.34", 53, "network proxy is disabled",
     "93.184.216.34 proxy_disabled socks5-udp [::1]:5000 deny proxy_state 53 -", {"proxy_disabled"},
     {"WARN SOCKS UDP blocked; proxy disabled (client=[::1]:5000, host=93.184.216.34)"}},
    {"limited_mode_refuses_every_port_without_a_line", with([](Setup& s) { s.limited = true, s.mitm = true; }),
     "93.184.216.34", 443, "Method not allowed in limited mode.",
     "93.184.216.34 method_not_allowed socks5-udp [::1]:5000 deny mode_guard 443 limited", {"method_not_allowed"},
     {}},
    {"outside_the_allow_list", {}, "93.184.216.35", 53, "Domain not in allowlist.",
     "93.184.216.35 not_allowed socks5-udp [::1]:5000 deny baseline_policy 53 -", {},
     {"WARN SOCKS UDP blocked (client=[::1]:5000, host=93.184.216.35, reason=not_allowed)"}},
    {"local_address", {}, "127.0.0.1", 53, "Sandbox policy blocks local/private network addresses.",
     "127.0.0.1 not_allowed_local socks5-udp [::1]:5000 deny baseline_policy 53 -", {},
     {"WARN SOCKS UDP blocked (client=[::1]:5000, host=127.0.0.1, reason=not_allowed_local)"}},
    {"ipv6_local_address", {}, "::1", 53, "Sandbox policy blocks local/private network addresses.",
     "::1 not_allowed_local socks5-udp [::1]:5000 deny baseline_policy 53 -", {},
     {"WARN SOCKS UDP blocked (client=[::1]:5000, host=::1, reason=not_allowed_local)"}},
    {"unreadable_state", with([](Setup& s) { s.reload_fails = true; }), "93.184.216.34", 53, "proxy error", "", {},
     {"ERROR failed to read enabled state: reload failed"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, InspectSocks5Udp, ::testing::ValuesIn(UDP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- stream step ----

// How a stream target ends: it collects what it receives until the end of
// stream and then answers "answer:" and those bytes; or, at its first bytes,
// resets the connection; or there half-closes and then resets it, so that
// the proxy's next write to it meets a broken pipe.
enum class TargetEnd { Answers, Resets, HalfClosesThenResets };

// Each accepted connection is served by `serve` on the server's thread, so the connection count is
// guarded by a mutex.
class StreamTarget {
public:
    explicit StreamTarget(TargetEnd end) : end_(end) {}
    // The port is the server's ephemeral loopback port, which the test passes to the step as the
    // target.
    std::uint16_t port() const { return server_.port(); }
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    // The count is raised before any bytes are read, so a connection counts even when it ends in a
    // reset.
    void serve(int fd) {
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        std::string got;
        char buffer[65536];
        for (;;) {
            // Blocks until data arrives. Zero means the peer half-closed; a negative value is an
            // error, and both end the read loop.
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
            // Only the Answers mode keeps reading until end of stream. The other modes act on the
            // first bytes received.
            if (end_ != TargetEnd::Answers) {
                if (end_ == TargetEnd::HalfClosesThenResets) {
                    ::shutdown(fd, SHUT_WR);
                    // The proxy has seen the end of stream before the reset.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                // A zero linger timeout makes close() send a reset instead of a normal FIN.
                const linger abort_on_close{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
                ::close(fd);
                return;
            }
        }
        // Sent with MSG_NOSIGNAL so that a client that has already gone cannot kill the test
        // process with SIGPIPE from this thread.
        const std::string answer = "answer:" + got;
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    TargetEnd end_;
    mutable std::mutex mutex_;
    int connections_ = 0;
    // Members are destroyed in reverse order, so the server stops its threads before mutex_ and
    // connections_, which `serve` uses, are destroyed.
    testing::ThreadedServer server_{[this](int fd) { serve(fd); }};  // last: stops first
};

// Selects which Socks5TcpConnection alternative run_stream_step builds: Socks5Direct, Socks5Mitm
// or Socks5MitmDetectTls.
enum class Form { Direct, Mitm, MitmDetectTls };

struct StreamCase {
    const char* name;
    Form form;
    // False makes the step aim at a freshly freed port, so every dial there is refused.
    bool target_listens = true;
    TargetEnd target_end = TargetEnd::Answers;
    std::string sent;                // what the client sends before it half-closes
    std::string client_gets;         // everything the client reads until the close
    std::string error_prefix;        // "" for success
    std::vector<std::string> lines;  // the SOCKS5 log lines' beginnings, "{}" the target's port
    // The number of connections the target should see; a row where the target does not listen
    // checks 0.
    int target_connections = 1;
    // Directions that went on by splice: those that carried bulk (a read that
    // filled the whole buffer) between plain sockets with nothing to replay.
    std::uint64_t spliced_directions = 0;
    // Bytes of 'x' the client sends after `sent`: a bulk payload is built when
    // the case runs, not held in the case table (every test process would
    // otherwise copy it while it registers the cases).
    std::size_t sent_filler = 0;
};

// Lets gtest print a case by its name.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class ProxySocks5Tcp : public ::testing::TestWithParam<StreamCase> {};

// The client side runs on a thread of its own with blocking sockets; the step
// runs on the test's io_context.
asio::awaitable<Result<void>> run_stream_step(StreamCase c, NetworkProxyState state, std::uint16_t target_port,
                                              std::string* client_got) {
    // The listener is bound on the test's io_context, so the accept and the step share the
    // executor that run_sync drives.
    auto executor = co_await asio::this_coro::executor;
    auto listener = open_tcp_listener(executor, {asio::ip::make_address("127.0.0.1"), 0}).value();
    // The client sends its bytes plus the filler, half-closes, and then reads until the proxy
    // closes. This order lets the "answer:" target reply only after the request has fully arrived.
    std::thread client([port = listener.local_endpoint().port(), sent = c.sent + std::string(c.sent_filler, 'x'), client_got] {
        testing::RawClient raw(port);
        raw.send(sent);
        raw.close_sending();
        *client_got = raw.read_all();
    });
    auto accepted = co_await accept_tcp(listener, executor);
    const socks5::Target target{std::string("127.0.0.1"), target_port};
    // Built fresh for each run from the test CA; the Mitm and MitmDetectTls forms hand it to the
    // session.
    auto mitm_state = std::make_shared<const MitmState>(MitmState{testing::load_test_ca(), nullptr, false, false, 0});
    // Mitm is the default form; the branches below replace it for the other two forms.
    Socks5TcpConnection connection = Socks5Mitm{target, mitm_state, NetworkMode::Full};
    // Only the Direct form dials before the step starts, through the connector that checks the
    // target against the state. MitmDetectTls dials inside the step once it has peeked at the
    // client's bytes.
    if (c.form == Form::Direct) {
        const TargetCheckedTcpConnector connector(state);
        auto dialling = connector.connect("127.0.0.1", target_port);
        auto dialled = co_await std::move(dialling);
        connection = Socks5Direct{std::move(dialled).value()};
    } else if (c.form == Form::MitmDetectTls) {
        connection = Socks5MitmDetectTls{target, mitm_state, state, NetworkMode::Full};
    }
    // The accepted client socket and the connection are both moved into the step, which owns them
    // until it returns.
    auto stepping = proxy_socks5_tcp(std::move(accepted).value(), std::move(connection),
                                     Socks5StreamContext{state, std::nullopt});
    auto result = co_await std::move(stepping);
    // Joined after the step, so that client_got holds everything the client read before it is
    // compared.
    client.join();
    co_return result;
}

TEST_P(ProxySocks5Tcp, CarriesTheStreamByForm) {
    const auto& c = GetParam();
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    // "*" together with allow_local_binding lets the direct dial reach the loopback target.
    auto config = config_with_domains({"*"});
    config.allow_local_binding = true;
    NetworkProxyState state(ConfigState::build(std::move(config)), std::make_shared<ScriptedReloader>());
    StreamTarget target(c.target_end);
    // For a row whose target does not listen, a listener is opened and dropped at once, leaving a
    // port that refuses connections.
    const std::uint16_t target_port = c.target_listens ? target.port() : [] {
        asio::io_context io;  // a port that was just free
        return open_tcp_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0})
            .value()
            .local_endpoint()
            .port();
    }();

    std::string client_got;
    // A process-wide counter, so the test compares its difference and not its value.
    const auto spliced_before = detail::spliced_directions.load();
    auto result = run_sync(run_stream_step(c, state, target_port, &client_got));
    EXPECT_EQ(detail::spliced_directions.load() - spliced_before, c.spliced_directions);
    if (c.error_prefix.empty()) {
        EXPECT_TRUE(result) << result.error().full_chain();
    } else {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with(c.error_prefix)) << result.error().full_chain();
    }
    EXPECT_EQ(client_got, c.client_gets);
    // A target that does not listen has no connections to count, so 0 stands in for its count.
    EXPECT_EQ(c.target_listens ? target.connections() : 0, c.target_connections);
    const auto lines = socks5_lines(*sink);
    ASSERT_EQ(lines.size(), c.lines.size()) << fmt::format("{}", fmt::join(lines, "\n"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The expected lines are format patterns read at run time. "{}" is replaced by the target
        // port and each line is compared by prefix.
        EXPECT_TRUE(lines[i].starts_with(fmt::format(fmt::runtime(c.lines[i]), target_port))) << lines[i];
    }
}

// 37 bytes: 16 for the request line, 19 for the Host line and 2 for the empty line. Echoed back
// with "answer:" this gives 44, the byte counts the DetectTls row expects.
const std::string PLAIN_REQUEST = "GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n";

// Fields after name and form follow StreamCase's order. For example, direct_half_close expects 7
// bytes north ("request") and 14 south ("answer:request"). The half-close-then-reset row sends 8
// MiB of filler (8u << 20), which fills whole buffers and so takes the splice path in the
// northbound direction. The refusing and Mitm rows expect no target connections at all.
const StreamCase STREAM_CASES[] = {
    // The target still answers after the client's half-close.
    {"direct_half_close",
     Form::Direct,
     true,
     TargetEnd::Answers,
     "request",
     "answer:request",
     "",
     {"TRACE (proxy) I/O stream forwarder finished: bytes north: 7; bytes south: 14"},
     1,
     0},
    // A reset by the target is the tunnel's normal end. Short exchanges like
    // these two stay on the buffered path.
    {"direct_target_reset",
     Form::Direct,
     true,
     TargetEnd::Resets,
     "request",
     "",
     "",
     {"TRACE (proxy) I/O stream forwarder finished: bytes north: 7; bytes south: 0"},
     1,
     0},
    // A target that half-closes and then resets while the client still sends:
    // the broken pipe is the tunnel's normal end, and the write that met it
    // raised no SIGPIPE to end this process (it does not ignore SIGPIPE).
    {"direct_target_half_closes_then_resets",
     Form::Direct,
     true,
     TargetEnd::HalfClosesThenResets,
     "",
     "",
     "",
     {"TRACE (proxy) I/O stream forwarder finished: bytes north: "},
     1,
     1,
     8u << 20},
    // Not TLS: dialled by the step itself, every byte passed on from the first.
    {"detect_tls_plain_text",
     Form::MitmDetectTls,
     true,
     TargetEnd::Answers,
     PLAIN_REQUEST,
     "answer:" + PLAIN_REQUEST,
     "",
     {"INFO SOCKS opaque upstream dial started (target=127.0.0.1:{})",
      "INFO SOCKS opaque upstream dial established (target=127.0.0.1:{}, elapsed_ms=",
      "TRACE (proxy) I/O stream forwarder finished: bytes north: 37; bytes south: 44"},
     1,
     0},  // the peeked bytes are replayed: the buffered path
    {"detect_tls_target_refuses",
     Form::MitmDetectTls,
     false,
     TargetEnd::Answers,
     PLAIN_REQUEST,
     "",
     std::string(CONNECT_ERROR_CONTEXT),
     {"INFO SOCKS opaque upstream dial started (target=127.0.0.1:{})"},
     0},
    // The session wants TLS: plain text fails it, and nothing is dialled.
    {"mitm_plain_text", Form::Mitm, true, TargetEnd::Answers, PLAIN_REQUEST, "", "MITM serve error:", {}, 0},
};

// Each instantiated test is named after its row.
INSTANTIATE_TEST_SUITE_P(Cases, ProxySocks5Tcp, ::testing::ValuesIn(STREAM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A client stream with bytes still to replay: the tunnel sends them first, in
// order, before what the client sends after them, and keeps to the buffered
// path for that.
asio::awaitable<TunnelOutcome> pump_with_replay(std::uint16_t target_port, std::string* client_got) {
    auto executor = co_await asio::this_coro::executor;
    auto listener = open_tcp_listener(executor, {asio::ip::make_address("127.0.0.1"), 0}).value();
    std::thread client([port = listener.local_endpoint().port(), client_got] {
        testing::RawClient raw(port);
        raw.send("late");
        raw.close_sending();
        *client_got = raw.read_all();
    });
    auto accepted = co_await accept_tcp(listener, executor);
    // The replay bytes "early " are held on the client stream, so the target should see "early
    // late".
    mitm::ClientStream stream(std::move(accepted).value(), "early ");
    asio::ip::tcp::socket upstream(executor);
    auto [ec] = co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), target_port},
                                                asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
    // Both ends are plain sockets, but because replay bytes are pending the tunnel must not
    // splice.
    auto pumping = pump_tunnel(stream, upstream);
    auto outcome = co_await std::move(pumping);
    client.join();
    co_return outcome;
}

// North counts 6 replayed and 4 sent bytes, 10 in all; south counts "answer:early late", 17 bytes.
TEST(PumpTunnel, ReplayBytesGoFirstOnTheBufferedPath) {
    StreamTarget target(TargetEnd::Answers);
    std::string client_got;
    const auto spliced_before = detail::spliced_directions.load();
    const auto outcome = run_sync(pump_with_replay(target.port(), &client_got));
    // The counter is unchanged, which shows that neither direction was spliced.
    EXPECT_EQ(detail::spliced_directions.load(), spliced_before);
    EXPECT_FALSE(outcome.first_error);
    EXPECT_EQ(client_got, "answer:early late");
    EXPECT_EQ(outcome.bytes_north, 10u);
    EXPECT_EQ(outcome.bytes_south, 17u);
}

// ---- listener start-up ----

struct StartUpCase {
    const char* name;
    // Adapts both listener entry points to one signature, so that one test body covers the SOCKS5
    // and HTTP listeners.
    std::function<asio::awaitable<Result<void>>(NetworkProxyState, int)> run;
    std::string context;
    friend void PrintTo(const StartUpCase& c, std::ostream* out) { *out << c.name; }
};

class ListenerStartUp : public ::testing::TestWithParam<StartUpCase> {};

// A descriptor that is not a listening socket ends the task at once with the
// conversion's context, and the descriptor is closed.
TEST_P(ListenerStartUp, DescriptorThatIsNoSocketFailsAndIsClosed) {
    const auto& c = GetParam();
    int ends[2];
    // The read end of a pipe with its write end closed is a valid descriptor that is not a socket,
    // so the conversion to a listener must fail.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    NetworkProxyState state(ConfigState::build(config_with_domains({"*"})), std::make_shared<ScriptedReloader>());
    // The runner takes ownership of the descriptor; the failure message is its conversion context.
    auto result = run_sync(c.run(state, ends[0]));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.context) << result.error().full_chain();
    // F_GETFD returns -1 once the descriptor is closed, which shows that the runner closed it on
    // failure.
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);
}

// Each row pairs an entry point with the context message its failed conversion is expected to
// carry.
INSTANTIATE_TEST_SUITE_P(
    Listeners, ListenerStartUp,
    ::testing::Values(StartUpCase{"socks5",
                                  [](NetworkProxyState state, int fd) {
                                      return run_socks5_with_std_listener(std::move(state), fd, nullptr, "env", true);
                                  },
                                  "convert std listener to SOCKS5 proxy listener"},
                      StartUpCase{"http",
                                  [](NetworkProxyState state, int fd) {
                                      return run_http_proxy_with_std_listener(std::move(state), fd, nullptr, "env");
                                  },
                                  "convert std listener to HTTP proxy listener"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AnnouncementCase {
    const char* name;
    // The acceptor is moved into the runner, which keeps listening after it has announced its
    // address.
    std::function<asio::awaitable<Result<void>>(NetworkProxyState, asio::ip::tcp::acceptor)> run;
    const char* text;  // "{}": the listener's address
    friend void PrintTo(const AnnouncementCase& c, std::ostream* out) { *out << c.name; }
};

class ListenerAnnouncement : public ::testing::TestWithParam<AnnouncementCase> {};

// The start-up line names the listening address as a client would write it:
// an IPv6 address in brackets before its port.
TEST_P(ListenerAnnouncement, NamesAnIpv6AddressInBrackets) {
    const auto& c = GetParam();
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped(sink);
    asio::io_context context;
    // Port 0 lets the system choose a free port; the announcement must then show that chosen port.
    auto listener = open_tcp_listener(context.get_executor(), {asio::ip::make_address("::1"), 0});
    ASSERT_TRUE(listener) << listener.error().full_chain();
    // For example, a listener on port 41000 gives "SOCKS5 proxy listening on [::1]:41000".
    const std::string expected = fmt::format(fmt::runtime(c.text), fmt::format("[::1]:{}", listener->local_endpoint().port()));
    NetworkProxyState state(ConfigState::build(config_with_domains({"*"})), std::make_shared<ScriptedReloader>());
    // The runner is detached because it does not finish while it is listening; it stops when
    // `context` is destroyed at the end of the test.
    asio::co_spawn(context, c.run(std::move(state), std::move(*listener)), asio::detached);
    // Reads the sink's messages again on every call, because the coroutine writes them while the
    // loop runs.
    auto announced = [&] {
        const auto messages = sink->messages();
        return std::find(messages.begin(), messages.end(), expected) != messages.end();
    };
    // Steps the context one handler at a time, for up to 10 seconds, until the line shows up.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!announced() && std::chrono::steady_clock::now() < limit) context.run_one_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(announced()) << expected;
}

// Covers both listeners; each row's text differs only in the name of its protocol.
INSTANTIATE_TEST_SUITE_P(
    Listeners, ListenerAnnouncement,
    ::testing::Values(AnnouncementCase{"http",
                                       [](NetworkProxyState state, asio::ip::tcp::acceptor listener) {
                                           return run_http_proxy_with_listener(std::move(state), std::move(listener),
                                                                               nullptr, "env");
                                       },
                                       "HTTP proxy listening on {}"},
                      AnnouncementCase{"socks5",
                                       [](NetworkProxyState state, asio::ip::tcp::acceptor listener) {
                                           return run_socks5_with_listener(std::move(state), std::move(listener),
                                                                           nullptr, "env", false);
                                       },
                                       "SOCKS5 proxy listening on {}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::network_proxy
