/*
 * Tests NetworkProxyState: whether a host is refused and why, the bounded name lookups and the
 * LookupPool threads behind them, reads of the live configuration, the blocked-request history
 * with its log lines and observer, and Unix socket permissions. RuntimeHarness builds a state over
 * one configuration, with a ScriptedReloader and a FakeResolver. The next state call picks up a
 * configuration or error pushed to the reloader, and the fake records each name it is asked.
 * run_sync drives each coroutine to its answer on a loop of its own. The concurrency tests race
 * reloads against recorders and against each other.
 */
#include "network_proxy/runtime.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "network_proxy/policy.hpp"
#include "outbound/lookup_pool.hpp"
#include "test_support.hpp"
#include "coroutine_warnings.hpp"

namespace qv::network_proxy {
namespace {

using namespace qv::network_proxy::testing;
using namespace std::chrono_literals;

// One harness per case, so the resolver's asked() list and the blocked history start empty every
// time.
struct RuntimeHarness {
    // Metadata defaults to empty; no test here passes any.
    explicit RuntimeHarness(NetworkProxyConfig config, NetworkProxyAuditMetadata metadata = {})
        : reloader(std::make_shared<ScriptedReloader>()),
          resolver(std::make_shared<FakeResolver>()),
          state(ConfigState::build(std::move(config)), reloader, std::move(metadata)) {
        // Installed before any decision is asked for, so these tests look names up through the
        // fake and can compare its asked() list.
        state.set_host_resolver(resolver);
        // The table covers the answer shapes the decision tests need: public IPv4 and IPv6, public
        // mixed with private, private only, unique local IPv6, IPv4-mapped loopback and an empty
        // answer. Names outside it, such as unknown.example and hang.test, are left to
        // FakeResolver. The tests expect a lookup failure for the first and a lookup that hangs
        // until release() for the second.
        resolver->table["public.example"] = {ip("93.184.216.34")};
        resolver->table["v6public.example"] = {ip("2606:2800:220:1:248:1893:25c8:1946")};
        resolver->table["mixed.example"] = {ip("93.184.216.34"), ip("10.0.0.5")};
        resolver->table["private.example"] = {ip("192.168.1.10")};
        resolver->table["v6local.example"] = {ip("fd00::1")};
        resolver->table["mapped.example"] = {ip("::ffff:127.0.0.1")};
        // An empty answer, not a failure; the DecisionTable expects it to be Allowed.
        resolver->table["empty.example"] = {};
    }
    // Releases any lookup still hanging on hang.test, so pool threads do not stay blocked once the
    // test is over.
    ~RuntimeHarness() { resolver->release(); }

    std::shared_ptr<ScriptedReloader> reloader;
    std::shared_ptr<FakeResolver> resolver;
    // Declared after reloader and resolver because its initialiser uses the reloader; members are
    // built in declaration order.
    NetworkProxyState state;
};

// Runs host_blocked to completion. The port defaults to 443; the logging test passes 8080 to show
// the port reaching the log line.
Result<HostVerdict> decide(const NetworkProxyState& state, std::string host, std::uint16_t port = 443) {
    return run_sync(state.host_blocked(std::move(host), port));
}

// Turns a verdict, or the reload error in its place, into text so table failures print readably.
// The final "?" is reached only by a value outside the four named verdicts.
std::string verdict_name(const Result<HostVerdict>& verdict) {
    if (!verdict) return "error: " + verdict.error().message();
    switch (*verdict) {
        case HostVerdict::Denied: return "Denied";
        case HostVerdict::NotAllowed: return "NotAllowed";
        case HostVerdict::NotAllowedLocal: return "NotAllowedLocal";
        case HostVerdict::Allowed: return "Allowed";
    }
    return "?";
}

// One row of the decision table: the configuration, the host asked about, the verdict expected and
// the lookups that must have happened.
struct HostCase {
    std::string name;
    std::optional<std::vector<std::string>> allow;  // none: no domain permissions at all
    std::vector<std::string> deny;
    // When true, the rows show that local destinations are judged by the allow list alone, glob
    // entries included, without any lookup; deny entries still win.
    bool allow_local_binding;
    std::string host;
    std::string expected;
    std::vector<std::string> lookups;  // names the resolver must have been asked, in order
};

// Builds one of three shapes: an allow list with optional deny entries, a deny list with no allow
// list, or a default configuration with neither. The "deny list only" row uses the second to show
// that deny entries alone grant nothing.
NetworkProxyConfig config_for(const HostCase& c) {
    NetworkProxyConfig config;
    if (c.allow) {
        config = config_with_domains(*c.allow, c.deny);
    } else if (!c.deny.empty()) {
        config = config_with_domains({}, c.deny);
    }
    config.allow_local_binding = c.allow_local_binding;
    return config;
}

// The rows trace the order of the checks. An empty or blank host is NotAllowed, and a deny match
// wins over everything. A host outside the allow list is NotAllowed before any lookup. A literal
// local address or localhost needs an explicit, non-glob allow entry. A listed name is then
// resolved, and any non-public answer or a failed lookup makes it NotAllowedLocal.
TEST(HostBlocked, DecisionTable) {
    using V = std::vector<std::string>;
    const HostCase cases[] = {
        {"empty host", V{"*"}, {}, false, ":443", "NotAllowed", {}},
        {"white space host", V{"*"}, {}, false, "   ", "NotAllowed", {}},
        {"deny wins over allow", V{"public.example"}, {"public.example"}, false, "public.example", "Denied", {}},
        {"deny wins over explicit local", V{"localhost"}, {"localhost"}, false, "localhost", "Denied", {}},
        {"deny by unscoped form", V{"*"}, {"fe80::1"}, false, "fe80::1%en0", "Denied", {}},
        {"deny by wildcard", V{"*"}, {"*.evil.example"}, false, "a.b.evil.example", "Denied", {}},
        {"localhost without entry", V{"*.example"}, {}, false, "localhost", "NotAllowedLocal", {}},
        {"localhost explicit", V{"localhost"}, {}, false, "localhost", "Allowed", {}},
        {"explicit entry with blanks and case", V{"  LOCALHOST.  "}, {}, false, "localhost", "Allowed", {}},
        {"loopback v4", V{"*.example"}, {}, false, "127.0.0.1", "NotAllowedLocal", {}},
        {"loopback v6", V{"*.example"}, {}, false, "::1", "NotAllowedLocal", {}},
        {"private 10/8", V{"*.example"}, {}, false, "10.1.2.3", "NotAllowedLocal", {}},
        {"private 192.168/16", V{"*.example"}, {}, false, "192.168.0.7", "NotAllowedLocal", {}},
        {"scoped link-local", V{"*.example"}, {}, false, "fe80::1%en0", "NotAllowedLocal", {}},
        {"scoped link-local explicit", V{"fe80::1"}, {}, false, "fe80::1%en0", "Allowed", {}},
        {"explicit local but no glob match", V{"10.1.2.3", "x?"}, {}, false, "10.1.2.4", "NotAllowedLocal", {}},
        {"wildcard public name", V{"*"}, {}, false, "public.example", "Allowed", {"public.example"}},
        {"wildcard public v6 name", V{"*"}, {}, false, "v6public.example", "Allowed", {"v6public.example"}},
        {"wildcard is not explicit", V{"*"}, {}, false, "localhost", "NotAllowedLocal", {}},
        {"mixed answers", V{"mixed.example"}, {}, false, "mixed.example", "NotAllowedLocal", {"mixed.example"}},
        {"listed private name", V{"private.example"}, {}, false, "private.example", "NotAllowedLocal",
         {"private.example"}},
        {"name to unique local v6", V{"*"}, {}, false, "v6local.example", "NotAllowedLocal", {"v6local.example"}},
        {"name to mapped loopback", V{"*"}, {}, false, "mapped.example", "NotAllowedLocal", {"mapped.example"}},
        {"lookup fails", V{"*"}, {}, false, "unknown.example", "NotAllowedLocal", {"unknown.example"}},
        {"empty answer", V{"*"}, {}, false, "empty.example", "Allowed", {"empty.example"}},
        // Names outside the allow list are refused before any lookup, so no
        // name a child makes up reaches a name server.
        {"not in allow list", V{"other.example"}, {}, false, "public.example", "NotAllowed", {}},
        {"made-up name outside the list", V{"*.allowed.example"}, {}, false, "c2VjcmV0.attacker.example",
         "NotAllowed", {}},
        {"name inside the list is resolved", V{"*.allowed.example"}, {}, false, "api.allowed.example",
         "NotAllowedLocal", {"api.allowed.example"}},
        {"private name not in allow list", V{"other.example"}, {}, false, "private.example", "NotAllowed", {}},
        {"no domain permissions", std::nullopt, {}, false, "public.example", "NotAllowed", {}},
        {"deny list only", std::nullopt, {"x.example"}, false, "public.example", "NotAllowed", {}},
        {"public literal allowed", V{"8.8.8.8"}, {}, false, "8.8.8.8", "Allowed", {}},
        {"public literal not listed", V{"*.example"}, {}, false, "8.8.8.8", "NotAllowed", {}},
        {"local binding: glob suffices", V{"local*"}, {}, true, "localhost", "Allowed", {}},
        {"local binding: no lookup", V{"*"}, {}, true, "private.example", "Allowed", {}},
        {"local binding: still denied", V{"*"}, {"localhost"}, true, "localhost", "Denied", {}},
        {"local binding: no allow list", std::nullopt, {}, true, "localhost", "NotAllowed", {}},
        {"deny mapped spelling", V{"*"}, {"8.8.8.8"}, false, "::ffff:8.8.8.8", "Denied", {}},
        {"deny hex mapped spelling", V{"*"}, {"8.8.8.8"}, false, "[::ffff:808:808]:443", "Denied", {}},
        {"deny compatible spelling", V{"*"}, {"8.8.8.8"}, false, "::8.8.8.8", "Denied", {}},
        {"deny full v6 spelling", V{"*"}, {"2001:4860:4860::8888"}, false, "2001:4860:4860:0:0:0:0:8888", "Denied",
         {}},
        {"deny entry in full spelling", V{"*"}, {"2001:4860:4860:0:0:0:0:8888"}, false, "2001:4860:4860::8888",
         "Denied", {}},
        {"deny scoped other spelling", V{"*"}, {"fe80::1"}, false, "fe80:0::1%en0", "Denied", {}},
        {"deny decimal spelling", V{"*"}, {"8.8.8.8"}, false, "134744072", "Denied", {}},
        {"deny hex dotted spelling", V{"*"}, {"8.8.8.8"}, false, "0x8.8.8.8", "Denied", {}},
        {"deny short spelling", V{"*"}, {"8.8.8.8"}, false, "8.8.2056", "Denied", {}},
        {"deny octal spelling", V{"*"}, {"8.8.8.8"}, false, "010.010.010.010", "Denied", {}},
        {"deny glob over numeric spelling", V{"*"}, {"8.8.8.*"}, false, "134744072", "Denied", {}},
        {"deny entry in numeric spelling", V{"*"}, {"0x08080808"}, false, "8.8.8.8", "Denied", {}},
        {"deny numeric spelling, switch on", V{"*"}, {"8.8.8.8"}, true, "134744072", "Denied", {}},
        {"public numeric spelling allowed", V{"134744072"}, {}, false, "134744072", "Allowed", {}},
        {"numeric loopback is local", V{"*"}, {}, false, "127.1", "NotAllowedLocal", {}},
        {"numeric loopback named literally", V{"127.1"}, {}, false, "127.1", "Allowed", {}},
    };
    // The lookups column shows two things: literal hosts are never resolved, and a listed name is
    // asked about exactly once, since asked() must equal a one-entry list.
    for (const auto& c : cases) {
        // A fresh harness per row keeps asked() to this row's lookups.
        RuntimeHarness h(config_for(c));
        EXPECT_EQ(verdict_name(decide(h.state, c.host)), c.expected) << c.name;
        EXPECT_EQ(h.resolver->asked(), c.lookups) << c.name;
    }
}

// Every spelling of a local destination that a client might try. The numeric
// shorthands are judged as the address the C library reads them as, without
// any lookup.
TEST(HostBlocked, LocalGuardBypassTable) {
    // Every row must come out NotAllowedLocal; only the lookups expected differ.
    struct Case {
        std::string host;
        std::vector<std::string> lookups;
    };
    const Case cases[] = {
        {"localhost", {}},
        {"LOCALHOST.", {}},
        {"[::1]:443", {}},
        {"::ffff:127.0.0.1", {}},
        {"::ffff:7f00:1", {}},
        {"0.0.0.0", {}},
        {"[::]", {}},
        {"fe80::1%25en0", {}},
        {"[fe80::1%25en0]:8443", {}},
        {"169.254.169.254", {}},
        {"127.1", {}},
        {"2130706433", {}},
        {"0x7f.1", {}},
        {"017700000001", {}},
        {"mixed.example", {"mixed.example"}},
    };
    // The allow list is only "*", which the DecisionTable's "wildcard is not explicit" row shows
    // is no explicit local entry, so nothing here may be Allowed.
    for (const auto& c : cases) {
        RuntimeHarness h(config_with_domains({"*"}));
        EXPECT_EQ(verdict_name(decide(h.state, c.host)), "NotAllowedLocal") << c.host;
        EXPECT_EQ(h.resolver->asked(), c.lookups) << c.host;
    }
}

// The unspecified address in every spelling the host parser reads as an
// address (brackets and ports, zones, numeric shorthands, the IPv4-mapped and
// IPv4-compatible forms): refused as local without any lookup, with the local
// binding switch on and even when an allow entry names that very spelling.
TEST(HostBlocked, UnspecifiedAddressIsAlwaysRefused) {
    // Twenty spellings: trailing dot, port, brackets, percent-encoded and raw zones, one- and
    // two-part shorthands, hex and octal zeros, the full and compressed IPv6 forms, and the
    // IPv4-mapped and IPv4-compatible forms.
    const std::vector<std::string> spellings = {
        "0.0.0.0",       "0.0.0.0.",         "0.0.0.0:8080",          "0",           "0x0",
        "0.0",           "000.0.0.0",        "00",                    "::",          "[::]",
        "[::]:8080",     "[0:0:0:0:0:0:0:0]", "[::0]",                "[::0.0.0.0]", "[::ffff:0.0.0.0]",
        "[::ffff:0:0]",  "[::FFFF:0.0.0.0]:443", "[::%25lo]:80",      "::%lo",       "0:0::0",
    };
    // The full product, 2 × 20 × 2 = 80 cases. Even with the local binding switch on, which lets
    // glob entries admit local hosts in the DecisionTable, the unspecified address stays refused.
    for (const bool local_binding : {false, true}) {
        for (const auto& host : spellings) {
            for (const bool listed : {false, true}) {
                auto config = config_with_domains(listed ? std::vector<std::string>{"*", host}
                                                         : std::vector<std::string>{"*"},
                                                  {"127.0.0.1", "::1"});
                config.allow_local_binding = local_binding;
                RuntimeHarness h(std::move(config));
                EXPECT_EQ(verdict_name(decide(h.state, host)), "NotAllowedLocal")
                    << host << (local_binding ? ", local binding on" : "") << (listed ? ", listed" : "");
                // An empty asked() shows that none of the spellings went to the resolver.
                EXPECT_TRUE(h.resolver->asked().empty()) << host;
            }
        }
    }
}

// The route (an upstream proxy or not) plays no part: a numeric spelling of a
// denied address is Denied before any route is chosen.
TEST(HostBlocked, NumericSpellingOfDeniedAddressWithUpstreamProxy) {
    // allow_upstream_proxy is switched on so the test shows the numeric spellings are denied
    // whatever the route.
    auto config = config_with_domains({"*"}, {"8.8.8.8"});
    config.allow_upstream_proxy = true;
    RuntimeHarness h(std::move(config));
    for (const char* host : {"134744072", "0x8.8.8.8", "8.8.2056"}) {
        EXPECT_EQ(verdict_name(decide(h.state, host)), "Denied") << host;
    }
    EXPECT_TRUE(h.resolver->asked().empty());
}

// Two hosts that cannot be looked up as they stand. With the local guard on, each is refused as
// local and never reaches the resolver. With local binding on the guard is not consulted, and the
// host is NotAllowed: it never counts as matching *.allowed.example.
TEST(HostBlocked, HostWithNulIsNeverResolved) {
    // The explicit length of 30 keeps the NUL inside the string: 13 characters of address, the
    // NUL, then the 16 characters of ".allowed.example". A plain literal would end at the NUL.
    const std::string host("93.184.216.34\0.allowed.example", 30);
    // 0xff is never valid in UTF-8.
    const std::string invalid_utf8 = "bad\xff.allowed.example";
    for (const auto& name : {host, invalid_utf8}) {
        RuntimeHarness guarded(config_with_domains({"*.allowed.example"}));
        EXPECT_EQ(verdict_name(decide(guarded.state, name)), "NotAllowedLocal");
        EXPECT_TRUE(guarded.resolver->asked().empty());

        auto config = config_with_domains({"*.allowed.example"});
        config.allow_local_binding = true;
        RuntimeHarness open(std::move(config));
        EXPECT_EQ(verdict_name(decide(open.state, name)), "NotAllowed");
    }
}

// The first lookup fails at once and the second hangs, so both log paths are covered. The log line
// shows Unknown.Example lowercased with its port, and both refusals are NotAllowedLocal.
TEST(HostBlocked, LookupFailureAndTimeoutAreLoggedAndRefused) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    RuntimeHarness h(config_with_domains({"*"}));

    // Port 8080 differs from the default so its presence in the log line is checked.
    EXPECT_EQ(verdict_name(decide(h.state, "Unknown.Example", 8080)), "NotAllowedLocal");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(verdict_name(decide(h.state, "hang.test", 443)), "NotAllowedLocal");
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The resolver hangs until released below, so any answer at all shows the
    // limit at work; the upper bound only has to hold on a loaded machine
    // under sanitizers, where a timer can fire seconds late.
    EXPECT_GE(elapsed, HOST_LOOKUP_TIMEOUT);
    EXPECT_LT(elapsed, HOST_LOOKUP_TIMEOUT + 20s);
    // Only after the timing check does the fake let the hung lookup go, so the pool thread is free
    // before the harness ends.
    h.resolver->release();

    // A failure carries the resolver's message after a colon; a timeout has none.
    EXPECT_EQ(sink->messages(),
              (std::vector<std::string>{
                  "blocking host because DNS lookup failed during local/private IP check (host=unknown.example, "
                  "port=8080): Name or service not known",
                  "blocking host because DNS lookup timed out during local/private IP check (host=hang.test, "
                  "port=443)",
              }));
    // Both lines are debug records under the runtime target, so they stay out of default-level
    // logs.
    for (const auto& record : sink->records()) {
        EXPECT_EQ(record.level, qv::log::Level::Debug);
        EXPECT_EQ(record.target, "lumex_network_proxy::runtime");
    }
}

// A name whose lookup hangs must not hold up decisions about other names.
TEST(HostBlocked, SlowLookupDoesNotStallOthers) {
    // Three decisions share one loop thread; the verdicts are collected in the order they finish.
    RuntimeHarness h(config_with_domains({"*"}));
    boost::asio::io_context context;
    std::vector<std::string> finished;
    std::mutex mutex;
    auto decide_into = [&](std::string host) {
        // Each coroutine's completion pushes "host verdict", so the order of the vector is the
        // order of completion.
        boost::asio::co_spawn(context, h.state.host_blocked(host, 443),
                              [&, host](std::exception_ptr, Result<HostVerdict> verdict) {
                                  std::lock_guard lock(mutex);
                                  finished.push_back(host + " " + verdict_name(verdict));
                              });
    };
    // Spawned first, and its lookup never answers until released.
    decide_into("hang.test");
    decide_into("public.example");
    decide_into("private.example");
    // run_for returns as soon as the loop runs out of work, so 20 s only bounds a stalled run. The
    // hung lookup finishes through HOST_LOOKUP_TIMEOUT.
    context.run_for(20s);
    h.resolver->release();
    ASSERT_EQ(finished.size(), 3u);
    // hang.test was started first yet finished last: the other two answered while its lookup still
    // waited out its limit.
    EXPECT_EQ(finished[2], "hang.test NotAllowedLocal");
}

// Uses the real system resolver. Every answer for localhost must be non-public, whichever mix of
// IPv4 and IPv6 loopback the machine returns.
TEST(BoundedLookup, SystemResolverAnswersLocalhost) {
    auto outcome = run_sync(bounded_host_lookup(system_host_resolver(), "localhost", 80, HOST_LOOKUP_TIMEOUT));
    // Any failure or timeout from the system resolver fails the test here.
    ASSERT_TRUE(std::holds_alternative<std::vector<IpAddress>>(outcome));
    const auto& addresses = std::get<std::vector<IpAddress>>(outcome);
    ASSERT_FALSE(addresses.empty());
    for (const auto& address : addresses) EXPECT_TRUE(is_non_public_ip(address)) << address.to_string();
}

// A caller may destroy its loop with a lookup still in flight; the answer
// that comes later must not reach into the destroyed loop (the address
// sanitizer sees it if it does).
TEST(BoundedLookup, LoopDestroyedWhileLookupPendsIsNeverTouchedAgain) {
    // Shared so the pool thread still holds the fake after the loop and its coroutine are gone.
    auto resolver = std::make_shared<FakeResolver>();
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [resolver]() -> asio::awaitable<void> {
                // Suspended here when the loop stops; the expectation after it must never run.
                co_await bounded_host_lookup(resolver, "hang.test", 80, HOST_LOOKUP_TIMEOUT);
                ADD_FAILURE() << "the lookup answered although its loop was stopped";
            },
            asio::detached);
        io.run_for(50ms);
        // stop() leaves the coroutine pending, and leaving the scope destroys the loop with the
        // lookup still in flight.
        io.stop();
    }
    // Only now does the fake answer, on a pool thread, into a loop that no longer exists.
    resolver->release();
    // The pool thread finishes its lookup after the loop is gone; nothing
    // signals that, so give it time to misbehave before the test ends.
    std::this_thread::sleep_for(100ms);
}

// The common case of the same hazard: the caller stops and destroys its loop
// as soon as the answer arrives, while the pool thread may still be handing
// it over. Many short-lived loops, each at the same stack address, make a
// late touch of a dead loop land in the next one, where the sanitizers see it.
TEST(BoundedLookup, LoopDestroyedRightAfterTheAnswerIsNeverTouchedAgain) {
    auto resolver = std::make_shared<FakeResolver>();
    // 300 rounds give a late hand-over many chances to land in a freshly built loop.
    for (int round = 0; round < 300; ++round) {
        // AfterResult::Stop stops and destroys the loop as soon as the answer arrives, while the
        // pool thread may still be finishing its hand-over.
        auto outcome = run_sync(bounded_host_lookup(resolver, "192.0.2.1", 80, HOST_LOOKUP_TIMEOUT),
                                std::chrono::seconds(20), AfterResult::Stop);
        ASSERT_TRUE(std::holds_alternative<std::vector<IpAddress>>(outcome)) << "round " << round;
    }
}

// Gives the pool `allowed` threads, then refuses more, as a pids or thread
// limit does, until allow() grants others. Outlives the pools it serves.
class RationedThreads {
public:
    // allowed is how many more thread starts will succeed.
    explicit RationedThreads(int allowed) : allowed_(allowed) {}

    // Each start takes one unit under the lock. With none left it fails with EAGAIN, which the
    // pool reports as "Resource temporarily unavailable (os error 11)". Granted starts go through
    // the pool's own detached_threads starter, so real threads run the jobs.
    LookupPool::ThreadStarter starter() {
        return [this](std::function<void()> body) -> Result<void> {
            {
                std::lock_guard lock(mutex_);
                // Checked and decremented under one lock, so concurrent starts never take more
                // than allowed.
                if (allowed_ == 0) return std::unexpected(Error::from_errno(EAGAIN));
                --allowed_;
            }
            // The lock is released before the thread starts.
            return LookupPool::detached_threads()(std::move(body));
        };
    }
    // Lets a test give threads back after the pool has met a refusal.
    void allow(int more) {
        std::lock_guard lock(mutex_);
        allowed_ += more;
    }

private:
    std::mutex mutex_;
    int allowed_;
};

// Holds the pool's threads in jobs of their own until opened. The jobs share
// its state, which the threads may still touch after the test.
class Gate {
public:
    // A job that counts itself in and waits for the gate.
    std::function<void()> job() {
        // Captures the shared state by value, so a pool thread still in or just past the job keeps
        // State alive after the Gate is gone.
        return [state = state_] {
            std::unique_lock lock(state->mutex);
            ++state->inside;
            state->changed.notify_all();
            // The predicate covers a gate opened before the job got the lock and any spurious
            // wake-up.
            state->changed.wait(lock, [&] { return state->open; });
        };
    }
    // Answers false if fewer than count jobs are inside after 10 s; callers ASSERT on it.
    bool wait_for_inside(int count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [&] { return state_->inside >= count; });
    }
    // Sets open under the lock and notifies after releasing it, so no waiter can miss the change.
    void open() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->changed.notify_all();
    }
    // Opening on destruction keeps a failed ASSERT from leaving pool threads blocked for ever.
    ~Gate() { open(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0;
        bool open = false;
    };
    // Created with the Gate and shared with every job it hands out.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Flattens the three outcome kinds into one line so expectations compare plain text; answered
// addresses follow in the resolver's order.
std::string outcome_text(const HostLookupOutcome& outcome) {
    if (std::holds_alternative<HostLookupTimedOut>(outcome)) return "timed out";
    if (const auto* failed = std::get_if<HostLookupFailed>(&outcome)) return "failed: " + failed->message;
    std::string text = "answered:";
    for (const auto& address : std::get<std::vector<IpAddress>>(outcome)) text += " " + address.to_string();
    return text;
}

// The system gives the pool `threads` threads and then no more.
class LookupPoolShortOfThreadsTest : public ::testing::TestWithParam<int> {};

// A lookup that finds every thread of the pool busy and can get no other
// waits for one, within its time limit; one that finds the pool without any
// thread fails at once. Either way the pool keeps the threads it has and
// serves on, and grows again once the system gives threads.
TEST_P(LookupPoolShortOfThreadsTest, LookupFailsAloneAndThePoolServesOn) {
    // The parameter is both the number of thread starts allowed and the number of gate jobs that
    // occupy them.
    const int threads = GetParam();
    auto resolver = std::make_shared<FakeResolver>();
    RationedThreads rationed(threads);
    Gate gate;
    // The starter refuses starts beyond the ration, standing where the system would refuse a
    // thread.
    LookupPool pool(8, rationed.starter());
    // With 0 threads no job is submitted. Otherwise each job takes one thread, so after the wait
    // every thread the ration allowed is busy.
    for (int i = 0; i < threads; ++i) ASSERT_TRUE(pool.submit(gate.job()));
    ASSERT_TRUE(gate.wait_for_inside(threads));
    EXPECT_EQ(pool.threads(), static_cast<std::size_t>(threads));

    // With no thread at all the 20 s limit is never reached; the pool fails the lookup as soon as
    // it cannot start a thread. With busy threads, 300 ms is enough to see the lookup time out
    // while it waits for one.
    const auto short_of_threads =
        outcome_text(run_sync(bounded_host_lookup_on(pool, resolver, "192.0.2.1", 80, threads == 0 ? 20s : 300ms)));
    EXPECT_EQ(short_of_threads, threads == 0 ? "failed: start a lookup thread: Resource temporarily unavailable (os error 11)"
                                             : "timed out");

    // Frees the busy threads. With 0 threads the ration is still empty.
    gate.open();
    const auto served = outcome_text(run_sync(bounded_host_lookup_on(pool, resolver, "192.0.2.2", 80, 20s)));
    // Given0: still no thread can start, so the lookup fails again. allow(1) then lets the next
    // lookup start one thread and be answered.
    if (threads == 0) {
        EXPECT_EQ(served, "failed: start a lookup thread: Resource temporarily unavailable (os error 11)");
        rationed.allow(1);
        EXPECT_EQ(outcome_text(run_sync(bounded_host_lookup_on(pool, resolver, "192.0.2.3", 80, 20s))),
                  "answered: 192.0.2.3");
        EXPECT_EQ(pool.threads(), 1u);
    } else {
        // The freed threads served the lookup, and no extra thread was started.
        EXPECT_EQ(served, "answered: 192.0.2.2");
        EXPECT_EQ(pool.threads(), static_cast<std::size_t>(threads));
    }
}

// Names the cases Given0, Given1 and Given3.
INSTANTIATE_TEST_SUITE_P(Threads, LookupPoolShortOfThreadsTest, ::testing::Values(0, 1, 3),
                         [](const auto& info) { return fmt::format("Given{}", info.param); });

// A lookup whose caller has its answer while the lookup still waits for a
// thread (its time limit ran out, or it was cancelled) is not made once a
// thread is free: a queue of them would hold every thread for nobody.
TEST(LookupPool, LookupAnsweredWhileQueuedIsNotMade) {
    // A single thread, held by the gate, so every lookup below queues behind the gate job.
    auto resolver = std::make_shared<FakeResolver>();
    RationedThreads rationed(1);
    Gate gate;
    LookupPool pool(8, rationed.starter());
    ASSERT_TRUE(pool.submit(gate.job()));
    ASSERT_TRUE(gate.wait_for_inside(1));

    // Queued behind the gate job, so its 50 ms limit answers it as timed out while it still waits.
    EXPECT_EQ(outcome_text(run_sync(bounded_host_lookup_on(pool, resolver, "192.0.2.1", 80, 50ms))), "timed out");
    {
        asio::io_context io;
        asio::cancellation_signal cancel;
        std::optional<std::string> cancelled;
        // Bound to a cancellation slot so the test can cancel the lookup while it waits in the
        // queue.
        asio::co_spawn(io, bounded_host_lookup_on(pool, resolver, "192.0.2.2", 80, 20s),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, HostLookupOutcome outcome) {
                           cancelled = outcome_text(outcome);
                       }));
        io.poll();  // queued in the pool
        // Terminal cancellation answers the caller with "lookup cancelled" without waiting for a
        // thread.
        cancel.emit(asio::cancellation_type::terminal);
        io.run_for(10s);
        EXPECT_EQ(cancelled, "failed: lookup cancelled");
    }

    gate.open();
    // One thread takes the jobs in turn: the two above come first.
    EXPECT_EQ(outcome_text(run_sync(bounded_host_lookup_on(pool, resolver, "192.0.2.3", 80, 20s))),
              "answered: 192.0.2.3");
    // Once the thread was free, only the third lookup reached the resolver; the timed-out and the
    // cancelled ones were skipped.
    EXPECT_EQ(resolver->asked(), std::vector<std::string>{"192.0.2.3"});
}

// A job that throws (out of memory while answering) loses only itself: the
// thread that ran it takes the next job.
TEST(LookupPool, AThrowingJobLeavesItsThreadServing) {
    // One thread only: the second job can run only on the thread whose first job threw.
    RationedThreads rationed(1);
    LookupPool pool(8, rationed.starter());
    ASSERT_TRUE(pool.submit([] { throw std::bad_alloc(); }));
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }));
    // The promise shows the second job ran; threads() staying at 1 shows no replacement thread was
    // started.
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pool.threads(), 1u);
}

// The reloader is consulted before the host is judged. Its error comes back unchanged in place of
// a verdict, and no lookup happens.
TEST(HostBlocked, ReloadErrorIsReturnedUnchanged) {
    RuntimeHarness h(config_with_domains({"*"}));
    h.reloader->push_error("config file is unreadable");
    auto verdict = decide(h.state, "public.example");
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message(), "config file is unreadable");
    EXPECT_TRUE(h.resolver->asked().empty());
}

// Only literal entries count, after trimming and case folding. Brackets and a port are stripped,
// so "[::1]:80" covers ::1, and a zone on the host is ignored, so fe80::1%en0 matches " Fe80::1 ".
// Glob entries never count, even "a?.example", which would match ab.example as a glob. An empty
// list answers false.
TEST(ExplicitLocalAllowlist, OnlyLiteralEntriesCount) {
    const std::vector<std::string> entries = {"*", "*.example", "**.example", "a?.example", " Fe80::1 ", "[::1]:80"};
    EXPECT_TRUE(is_explicit_local_allowlisted(entries, "fe80::1"));
    EXPECT_TRUE(is_explicit_local_allowlisted(entries, "fe80::1%en0"));
    EXPECT_TRUE(is_explicit_local_allowlisted(entries, "::1"));
    EXPECT_FALSE(is_explicit_local_allowlisted(entries, "ab.example"));
    EXPECT_FALSE(is_explicit_local_allowlisted(entries, "localhost"));
    EXPECT_FALSE(is_explicit_local_allowlisted({}, "localhost"));
}

// Fields left unset keep their defaults: plaintext credential injection off and no MITM state.
TEST(StateReads, ConfigurationAndSwitches) {
    NetworkProxyConfig config;
    config.enabled = true;
    config.mode = NetworkMode::Limited;
    config.allow_upstream_proxy = true;
    RuntimeHarness h(config);
    EXPECT_EQ(run_sync(h.state.enabled()), true);
    EXPECT_EQ(run_sync(h.state.network_mode()), NetworkMode::Limited);
    EXPECT_EQ(run_sync(h.state.allow_upstream_proxy()), true);
    EXPECT_EQ(run_sync(h.state.plaintext_credential_injection()), false);
    EXPECT_EQ(run_sync(h.state.mitm_state()), nullptr);
    // The formatter shows none of the state's contents.
    EXPECT_EQ(fmt::format("{}", h.state), "NetworkProxyState { .. }");
}

TEST(StateReads, MethodPolicy) {
    struct Case {
        NetworkMode mode;
        std::string method;
        bool allowed;
    };
    // Limited mode allows GET, HEAD and OPTIONS and refuses PUT, CONNECT and lowercase "get", so
    // methods are matched case-sensitively. Full mode accepts any text.
    const Case cases[] = {
        {NetworkMode::Limited, "GET", true},     {NetworkMode::Limited, "HEAD", true},
        {NetworkMode::Limited, "OPTIONS", true}, {NetworkMode::Limited, "get", false},
        {NetworkMode::Limited, "PUT", false},    {NetworkMode::Limited, "CONNECT", false},
        {NetworkMode::Full, "PUT", true},        {NetworkMode::Full, "anything", true},
    };
    for (const auto& c : cases) {
        NetworkProxyConfig config;
        config.mode = c.mode;
        RuntimeHarness h(config);
        EXPECT_EQ(run_sync(h.state.method_allowed(c.method)), c.allowed) << c.method;
    }
}

// A failed reload is reported once, to the call that met it. The next call serves the
// configuration that was already live.
TEST(StateReads, FailingReloaderFailsOnceThenOldConfigurationServes) {
    NetworkProxyConfig config;
    config.enabled = true;
    RuntimeHarness h(config);
    h.reloader->push_error("reload failed");
    auto first = run_sync(h.state.enabled());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "reload failed");
    EXPECT_EQ(run_sync(h.state.enabled()), true);
}

// The hook is keyed "example.com". Lookups with mixed case and a trailing dot, or with brackets
// and a port, still match it.
TEST(StateReads, HostMitmRequirementFromHooks) {
    RuntimeHarness h(NetworkProxyConfig{});
    auto next = ConfigState::build(NetworkProxyConfig{});
    next.mitm_hooks["example.com"] = {};
    h.reloader->push(std::move(next));
    EXPECT_EQ(run_sync(h.state.host_mitm_requirement("Example.COM.")), HostMitmRequirement::Always);
    EXPECT_EQ(run_sync(h.state.host_mitm_requirement("[example.com]:443")), HostMitmRequirement::Always);
    EXPECT_EQ(run_sync(h.state.host_mitm_requirement("other.com")), HostMitmRequirement::None);
}

const std::string kGithubToken = "ghp_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3z5A");

// With the broker on, virtualize_child_credentials replaces the token in a child's environment
// with another value and adds the broker's active marker. The host the token is for then needs TLS
// interception (Tls), while other hosts need none.
TEST(CredentialBrokerLink, BrokerFollowsTheLiveConfiguration) {
    NetworkProxyConfig config;
    config.credential_broker_enabled = true;
    RuntimeHarness h(config);

    EnvironmentMap env{{"GH_TOKEN", kGithubToken}};
    h.state.virtualize_child_credentials(env);
    EXPECT_EQ(env.count("LUMEX_NETWORK_PROXY_CREDENTIAL_BROKER_ACTIVE"), 1u);
    EXPECT_NE(env["GH_TOKEN"], kGithubToken);
    // Uppercase with a trailing dot, so the broker's host is matched in normalised form.
    EXPECT_EQ(run_sync(h.state.host_mitm_requirement("API.GITHUB.COM.")), HostMitmRequirement::Tls);
    EXPECT_EQ(run_sync(h.state.host_mitm_requirement("example.com")), HostMitmRequirement::None);

    // Hooks win over a brokered credential.
    auto hooked = ConfigState::build(config);
    // A hook for the same host makes the requirement Always, over the broker's Tls.
    hooked.mitm_hooks["api.github.com"] = {};
    h.reloader->push(std::move(hooked));
    EXPECT_EQ(run_sync(h.state.host_mitm_requirement("api.github.com")), HostMitmRequirement::Always);

    // Switching the broker off through a reload forgets its records.
    h.reloader->push(ConfigState::build(NetworkProxyConfig{}));
    EXPECT_EQ(run_sync(h.state.host_mitm_requirement("api.github.com")), HostMitmRequirement::None);
    // A leftover active marker is removed, and the real token is kept as it stands once the broker
    // is off.
    EnvironmentMap later{{"LUMEX_NETWORK_PROXY_CREDENTIAL_BROKER_ACTIVE", "1"}, {"GH_TOKEN", kGithubToken}};
    h.state.virtualize_child_credentials(later);
    EXPECT_EQ(later, (EnvironmentMap{{"GH_TOKEN", kGithubToken}}));
}

// Reloads that flip the broker switch race each other; afterwards the broker
// must follow the configuration that ended up live.
TEST(Concurrency, BrokerMatchesLiveConfigurationAfterRacingReloads) {
    // Twenty rounds make an unlucky interleaving more likely to show.
    for (int round = 0; round < 20; ++round) {
        RuntimeHarness h(NetworkProxyConfig{});
        // Holds the threads until all four exist, so their reloads overlap.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 10; ++i) {
                    NetworkProxyConfig config;
                    // Threads start on different parities, so the last reload to land decides
                    // whether the broker ends up on.
                    config.enabled = (t + i) % 2 == 0;
                    config.credential_broker_enabled = config.enabled;
                    h.reloader->push(ConfigState::build(std::move(config)));
                    EXPECT_TRUE(run_sync(h.state.reload_if_needed()));
                }
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        // The check compares the broker's marker with whatever enabled reads back, not with a
        // fixed value, since which reload wins is not known.
        bool live_enabled = *run_sync(h.state.enabled());
        EnvironmentMap env;
        h.state.virtualize_child_credentials(env);
        EXPECT_EQ(env.count("LUMEX_NETWORK_PROXY_CREDENTIAL_BROKER_ACTIVE") == 1, live_enabled) << "round " << round;
    }
}

// A minimal record: host, reason defaulting to not_allowed, and protocol http.
BlockedRequest record_for(std::string host, std::string reason = "not_allowed") {
    return BlockedRequest(BlockedRequestArgs{.host = std::move(host), .reason = std::move(reason), .protocol = "http"});
}

// Shows which state survives a reload. The pushed state's own four records and total of 10 are
// dropped; the history and total of the live state (3 and 3) carry over. The change lines compare
// entries ignoring case, so A.example to a.example logs nothing, and the duplicate C.example adds
// no second line.
TEST(Reload, CarriesHistoryAndTotalOverAndLogs) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    RuntimeHarness h(config_with_domains({"A.example", "b.example"}));
    for (auto host : {"one", "two", "three"}) ASSERT_TRUE(run_sync(h.state.record_blocked(record_for(host))));

    auto next = ConfigState::build(config_with_domains({"a.example", "c.example", "C.example"}));
    for (int i = 0; i < 4; ++i) next.blocked.push_back(record_for("stale"));
    next.blocked_total = 10;
    h.reloader->push(std::move(next));
    // Clears the lines from record_blocked so only the reload's lines are compared.
    sink->clear();
    ASSERT_TRUE(run_sync(h.state.reload_if_needed()));

    auto [history, total] = h.state.blocked_snapshot();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].host, "one");
    EXPECT_EQ(history[2].host, "three");
    EXPECT_EQ(total, 3u);
    // Additions come before removals, then the reload line naming the reloader's source.
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{
                                    "config entry added to allowlist: c.example",
                                    "config entry removed from allowlist: b.example",
                                    "reloaded config from scripted test source",
                                }));
    for (const auto& record : sink->records()) {
        EXPECT_EQ(record.level, qv::log::Level::Info);
        EXPECT_EQ(record.target, "lumex_network_proxy::runtime");
    }
}

TEST(Reload, ChangeLinesPerList) {
    struct Case {
        std::string name;
        NetworkProxyConfig before;
        NetworkProxyConfig after;
        std::vector<std::string> lines;
    };
    // X.example and x.example log one addition, spelled as the first entry. A trailing dot makes a
    // new entry, so a.example. is added and a.example removed. Dropping all permissions logs one
    // removal per entry of each list.
    const Case cases[] = {
        {"no domains before or after", NetworkProxyConfig{}, NetworkProxyConfig{}, {}},
        {"deny list grows", config_with_domains({"a"}, {}), config_with_domains({"a"}, {"X.example", "x.example"}),
         {"config entry added to denylist: X.example"}},
        {"trailing dot counts", config_with_domains({"a.example"}), config_with_domains({"a.example."}),
         {"config entry added to allowlist: a.example.", "config entry removed from allowlist: a.example"}},
        {"permissions dropped", config_with_domains({"a"}, {"d"}), NetworkProxyConfig{},
         {"config entry removed from allowlist: a", "config entry removed from denylist: d"}},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<qv::log::CapturingSink>();
        qv::log::ScopedSink scoped(sink);
        // Called directly with two configurations; no state or reloader is involved.
        log_policy_changes(c.before, c.after);
        EXPECT_EQ(sink->messages(), c.lines) << c.name;
    }
}

// A scoped state made before the reload still sees it. allow_local_binding lets new.example be
// Allowed without a lookup, which the fake could not answer.
TEST(Reload, NewConfigurationIsSeenByEveryClone) {
    RuntimeHarness h(config_with_domains({"old.example"}));
    // The token maps to an environment id and an execution id.
    h.state.register_execution("token-1", {"env-1", "exec-1"});
    auto scoped = h.state.for_execution_token("token-1");
    ASSERT_TRUE(scoped);
    auto next_config = config_with_domains({"new.example"});
    next_config.allow_local_binding = true;
    h.reloader->push(ConfigState::build(std::move(next_config)));
    EXPECT_EQ(verdict_name(decide(*scoped, "new.example")), "Allowed");
    EXPECT_EQ(verdict_name(decide(h.state, "new.example")), "Allowed");
    EXPECT_EQ(verdict_name(decide(h.state, "old.example")), "NotAllowed");
}

// Tokens must match exactly, including case. The base state keeps no ids of its own.
TEST(ExecutionRegistry, ForExecutionToken) {
    RuntimeHarness h(NetworkProxyConfig{});
    EXPECT_FALSE(h.state.for_execution_token("anything"));
    h.state.register_execution("token-1", {"env-1", "exec-1"});
    EXPECT_FALSE(h.state.for_execution_token("token-2"));
    EXPECT_FALSE(h.state.for_execution_token("TOKEN-1"));
    auto scoped = h.state.for_execution_token("token-1");
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->environment_id(), "env-1");
    EXPECT_EQ(scoped->execution_id(), "exec-1");
    EXPECT_EQ(h.state.environment_id(), std::nullopt);
    EXPECT_EQ(h.state.execution_id(), std::nullopt);
    // The clone shares the history with the base state.
    ASSERT_TRUE(run_sync(scoped->record_blocked(record_for("shared.example"))));
    // A record made through the clone counts in the base state's total.
    EXPECT_EQ(h.state.blocked_snapshot().second, 1u);
}

class RecordingObserver final : public BlockedRequestObserver {
public:
    // Locks before appending, so records delivered from any thread are kept whole.
    boost::asio::awaitable<void> on_blocked_request(BlockedRequest record) override {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(record));
        co_return;
    }
    std::mutex mutex;
    std::vector<BlockedRequest> seen;
};

// 201 records into a buffer of 200: the oldest, h0, is dropped, while the total counts all 201.
TEST(RecordBlocked, BufferOf200AndTelemetryLine) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    RuntimeHarness h(NetworkProxyConfig{});
    for (int i = 0; i < 201; ++i) {
        ASSERT_TRUE(run_sync(h.state.record_blocked(record_for(fmt::format("h{}.example", i)))));
    }
    auto [history, total] = h.state.blocked_snapshot();
    EXPECT_EQ(history.size(), 200u);
    EXPECT_EQ(history.front().host, "h1.example");
    EXPECT_EQ(history.back().host, "h200.example");
    EXPECT_EQ(total, 201u);
    auto messages = sink->messages();
    // Each record logs two lines, telemetry and violation, so 201 × 2 = 402. Index 400 is the last
    // record's telemetry line.
    ASSERT_EQ(messages.size(), 402u);
    EXPECT_EQ(messages[400],
              "recorded blocked request telemetry (total=201, host=h200.example, reason=not_allowed, decision=None, "
              "source=None, protocol=http, port=None, buffered=200)");
}

// Starting at the largest 64-bit value, one more record leaves the total there instead of wrapping
// to zero.
TEST(RecordBlocked, TotalSaturates) {
    auto initial = ConfigState::build(NetworkProxyConfig{});
    initial.blocked_total = std::numeric_limits<std::uint64_t>::max();
    // A static reloader is enough, since nothing is pushed.
    NetworkProxyState state(std::move(initial), std::make_shared<StaticConfigReloader>());
    ASSERT_TRUE(run_sync(state.record_blocked(record_for("x"))));
    EXPECT_EQ(state.blocked_snapshot().second, std::numeric_limits<std::uint64_t>::max());
}

// Through a scoped state the execution id comes from the registration, exec-9, replacing the one
// the caller set. The observer gets the same record the history keeps.
TEST(RecordBlocked, GoldenLinesAndObserver) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    RuntimeHarness h(NetworkProxyConfig{});
    h.state.register_execution("tok", {"env-9", "exec-9"});
    auto scoped_state = h.state.for_execution_token("tok");
    auto observer = std::make_shared<RecordingObserver>();
    h.state.set_blocked_request_observer(observer);

    BlockedRequest record(BlockedRequestArgs{.host = "example.com",
                                             .reason = "denied",
                                             .client = "127.0.0.1:5555",
                                             .method = "GET",
                                             .mode = NetworkMode::Limited,
                                             .protocol = "http",
                                             .decision = "deny",
                                             .source = "baseline_policy",
                                             .port = 443});
    record.execution_id = "set-by-caller";
    record.timestamp = 1700000000;
    ASSERT_TRUE(run_sync(scoped_state->record_blocked(record)));

    // The telemetry line shows absent fields as None and present ones as Some(...). The violation
    // line's JSON gives decision, source and port because they are set, and has no execution_id.
    EXPECT_EQ(sink->messages(),
              (std::vector<std::string>{
                  "recorded blocked request telemetry (total=1, host=example.com, reason=denied, "
                  "decision=Some(\"deny\"), source=Some(\"baseline_policy\"), protocol=http, port=Some(443), "
                  "buffered=1)",
                  "LUMEX_NETWORK_POLICY_VIOLATION "
                  "{\"host\":\"example.com\",\"reason\":\"denied\",\"client\":\"127.0.0.1:5555\",\"method\":\"GET\","
                  "\"mode\":\"limited\",\"protocol\":\"http\",\"decision\":\"deny\",\"source\":\"baseline_policy\","
                  "\"port\":443,\"timestamp\":1700000000}",
              }));
    for (const auto& r : sink->records()) {
        EXPECT_EQ(r.level, qv::log::Level::Debug);
        EXPECT_EQ(r.target, "lumex_network_proxy::runtime");
    }
    ASSERT_EQ(observer->seen.size(), 1u);
    EXPECT_EQ(observer->seen[0].execution_id, "exec-9");
    EXPECT_EQ(observer->seen[0].host, "example.com");
    EXPECT_EQ(h.state.blocked_snapshot().first.back().execution_id, "exec-9");

    // The base state records no execution id, whatever the caller set.
    ASSERT_TRUE(run_sync(h.state.record_blocked(record)));
    // Through the base state the observer sees no execution id, although the record carried one.
    EXPECT_EQ(observer->seen[1].execution_id, std::nullopt);
}

// Unset client, method and mode are written as null, while unset decision, source and port are
// left out. execution_id never appears, even when set.
TEST(ViolationLine, Golden) {
    struct Case {
        std::string name;
        BlockedRequest record;
        std::string line;
    };
    BlockedRequest minimal(BlockedRequestArgs{.host = "example.com", .reason = "not_allowed", .protocol = "socks5"});
    minimal.timestamp = 1700000000;
    minimal.execution_id = "never written";
    BlockedRequest escaped(BlockedRequestArgs{.host = std::string("a\"b\\c\n\x01\xff", 8), .reason = "denied", .protocol = "http"});
    escaped.timestamp = -5;
    const Case cases[] = {
        {"minimal", minimal,
         "LUMEX_NETWORK_POLICY_VIOLATION {\"host\":\"example.com\",\"reason\":\"not_allowed\",\"client\":null,"
         "\"method\":null,\"mode\":null,\"protocol\":\"socks5\",\"timestamp\":1700000000}"},
        {"escaped", escaped,
         "LUMEX_NETWORK_POLICY_VIOLATION {\"host\":\"a\\\"b\\\\c\\n\\u0001\xef\xbf\xbd\",\"reason\":\"denied\","
         "\"client\":null,\"method\":null,\"mode\":null,\"protocol\":\"http\",\"timestamp\":-5}"},
    };
    for (const auto& c : cases) EXPECT_EQ(blocked_request_violation_log_line(c.record), c.line) << c.name;
}

// Unlike the violation line's JSON, the telemetry line writes the host raw, with no escaping of
// the quote.
TEST(RecordBlocked, TelemetryKeepsHostUnescaped) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    RuntimeHarness h(NetworkProxyConfig{});
    ASSERT_TRUE(run_sync(h.state.record_blocked(record_for("a\"b"))));
    EXPECT_EQ(sink->messages().at(0),
              "recorded blocked request telemetry (total=1, host=a\"b, reason=not_allowed, decision=None, "
              "source=None, protocol=http, port=None, buffered=1)");
}

// A failed reload stops the record before anything happens: nothing is logged, the observer is not
// called and the total stays 0.
TEST(RecordBlocked, FailingReloaderRecordsNothing) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    RuntimeHarness h(NetworkProxyConfig{});
    auto observer = std::make_shared<RecordingObserver>();
    h.state.set_blocked_request_observer(observer);
    h.reloader->push_error("boom");
    auto result = run_sync(h.state.record_blocked(record_for("x")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "boom");
    EXPECT_TRUE(sink->messages().empty());
    EXPECT_TRUE(observer->seen.empty());
    EXPECT_EQ(h.state.blocked_snapshot().second, 0u);
}

// The timestamp is whole seconds, between readings taken before and after the record was built.
TEST(BlockedRequestNew, StampsWholeSecondsAndNoExecutionId) {
    auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    BlockedRequest record(BlockedRequestArgs{.host = "h", .reason = "r", .protocol = "p", .port = 1});
    auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(record.timestamp, before);
    EXPECT_LE(record.timestamp, after);
    EXPECT_EQ(record.execution_id, std::nullopt);
    EXPECT_EQ(record.port, 1);
}

// Each test gets a fresh directory holding real/agent.sock, a plain file that is enough for path
// checks, and link, a directory symlink to real. TearDown removes it all.
class UnixSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the buffer must be a writable array.
        char pattern[] = "/tmp/qv-np-sock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(dir_ / "real");
        std::ofstream(dir_ / "real" / "agent.sock").put('x');
        std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// Paths match both lexically and by real path. The entry through link also allows the same file
// through real. "." and "x/.." fold lexically even though x does not exist. A relative entry is
// ignored with a log line and matches nothing, and a None entry grants nothing.
TEST_F(UnixSocketTest, AllowListMatching) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    NetworkProxyConfig config;
    config.unix_sockets = NetworkUnixSocketPermissions{
        {(dir_ / "link" / "agent.sock").string(), NetworkUnixSocketPermission::Allow},
        {"relative.sock", NetworkUnixSocketPermission::Allow},
        {(dir_ / "denied.sock").string(), NetworkUnixSocketPermission::None},
    };
    RuntimeHarness h(config);
    struct Case {
        std::string path;
        bool allowed;
    };
    const Case cases[] = {
        {(dir_ / "link" / "agent.sock").string(), true},
        {(dir_ / "link" / "." / "x" / ".." / "agent.sock").string(), true},
        {(dir_ / "real" / "agent.sock").string(), true},  // same file through its real path
        {(dir_ / "denied.sock").string(), false},
        {(dir_ / "real" / "other.sock").string(), false},
        {"relative.sock", false},
    };
    for (const auto& c : cases) EXPECT_EQ(run_sync(h.state.is_unix_socket_allowed(c.path)), c.allowed) << c.path;
    auto messages = sink->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0],
              "ignoring invalid network.allow_unix_sockets entry at runtime: expected an absolute path, got "
              "\"relative.sock\"");
}

TEST_F(UnixSocketTest, InteriorNulIsNeverAllowed) {
    // realpath() stops at the NUL, so either side would otherwise be judged by
    // its prefix alone.
    const std::string socket = (dir_ / "real" / "agent.sock").string();
    const std::string with_nul = socket + std::string("\0x", 2);
    {
        NetworkProxyConfig config;
        config.unix_sockets = NetworkUnixSocketPermissions{{socket, NetworkUnixSocketPermission::Allow}};
        RuntimeHarness h(config);
        EXPECT_EQ(run_sync(h.state.is_unix_socket_allowed(socket)), true);
        EXPECT_EQ(run_sync(h.state.is_unix_socket_allowed(with_nul)), false);
        // A trailing NUL alone is refused too, even though the path before it names an allowed
        // socket through the link.
        EXPECT_EQ(run_sync(h.state.is_unix_socket_allowed((dir_ / "link" / "agent.sock").string() + '\0')), false);
    }
    {
        NetworkProxyConfig config;
        config.unix_sockets = NetworkUnixSocketPermissions{{with_nul, NetworkUnixSocketPermission::Allow}};
        RuntimeHarness h(config);
        // An entry holding a NUL grants nothing, not even the path before the NUL.
        EXPECT_EQ(run_sync(h.state.is_unix_socket_allowed(socket)), false);
        EXPECT_EQ(run_sync(h.state.is_unix_socket_allowed(with_nul)), false);
    }
}

// Allow-all still requires an absolute path; empty, relative and "~" paths are refused.
TEST_F(UnixSocketTest, AllowAllAcceptsAnyAbsolutePathButNoRelativeOne) {
    NetworkProxyConfig config;
    config.allow_all_unix_sockets = true;
    RuntimeHarness h(config);
    EXPECT_EQ(run_sync(h.state.is_unix_socket_allowed("/nowhere/x.sock")), true);
    // The proxy's working directory means nothing to a client.
    EXPECT_EQ(run_sync(h.state.is_unix_socket_allowed("")), false);
    EXPECT_EQ(run_sync(h.state.is_unix_socket_allowed("relative/x.sock")), false);
    EXPECT_EQ(run_sync(h.state.is_unix_socket_allowed("~/x.sock")), false);
}

// The connection goes to the form that matched, never to the text as sent:
// the kernel would follow "link" before applying "..".
TEST_F(UnixSocketTest, ConnectPathIsTheFormThatMatched) {
    // hop points to real/deeper. Lexically, hop/../agent.sock is the top-level agent.sock entry,
    // while the kernel would follow hop first and reach real/agent.sock.
    std::filesystem::create_directory(dir_ / "real" / "deeper");
    std::filesystem::create_directory_symlink(dir_ / "real" / "deeper", dir_ / "hop");
    const std::string entry = (dir_ / "agent.sock").string();
    std::ofstream(entry).put('x');
    struct Case {
        const char* name;
        bool allow_all;
        std::string requested;
        std::optional<std::string> connect;
    };
    // The connect path is the form that matched. It is the lexical form in the first row, the real
    // path in the second, and the normalised request under allow-all. The last path matches no
    // entry and answers an empty optional, not an error.
    const Case cases[] = {
        {"lexical match through a link and ..", false, (dir_ / "hop" / ".." / "agent.sock").string(), entry},
        {"real-path match through a linked directory", false, (dir_ / "link" / "agent.sock").string(),
         (dir_ / "real" / "agent.sock").string()},
        {"allow-all normalises", true, (dir_ / "hop" / ".." / "x.sock").string(), (dir_ / "x.sock").string()},
        {"no match", false, (dir_ / "real" / "deeper" / "agent.sock").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        NetworkProxyConfig config;
        config.allow_all_unix_sockets = c.allow_all;
        config.unix_sockets = NetworkUnixSocketPermissions{
            {entry, NetworkUnixSocketPermission::Allow},
            {(dir_ / "real" / "agent.sock").string(), NetworkUnixSocketPermission::Allow},
        };
        RuntimeHarness h(config);
        auto connect = run_sync(h.state.unix_socket_connect_path(c.requested));
        ASSERT_TRUE(connect) << c.name;
        EXPECT_EQ(*connect, c.connect) << c.name;
    }
}

// Several threads record refusals while others reload: every refusal survives
// the reloads, in the buffer and in the total.
TEST(Concurrency, RecordsSurviveConcurrentReloads) {
    // 4 × 150 = 600 records race 2 × 150 reloads.
    constexpr int kRecorders = 4;
    constexpr int kRecordsEach = 150;
    constexpr int kReloaders = 2;
    constexpr int kReloadsEach = 150;

    RuntimeHarness h(config_with_domains({"a.example"}));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRecorders; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kRecordsEach; ++i) {
                auto ok = run_sync(h.state.record_blocked(record_for(fmt::format("t{}-{}", t, i))));
                EXPECT_TRUE(ok);
            }
        });
    }
    for (int t = 0; t < kReloaders; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kReloadsEach; ++i) {
                auto next = ConfigState::build(config_with_domains({fmt::format("r{}-{}.example", t, i)}));
                // Were the pushed total of 1000000 carried over, the final total could not be
                // exactly 600.
                next.blocked_total = 1000000;  // a new state's own history never counts
                h.reloader->push(std::move(next));
                EXPECT_TRUE(run_sync(h.state.reload_if_needed()));
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    auto [history, total] = h.state.blocked_snapshot();
    // Exactly 600 shows that no record is lost to a reload.
    EXPECT_EQ(total, static_cast<std::uint64_t>(kRecorders * kRecordsEach));
    // 600 records are more than the buffer holds, so it is full.
    EXPECT_EQ(history.size(), MAX_BLOCKED_EVENTS);
}

}  // namespace
}  // namespace qv::network_proxy
