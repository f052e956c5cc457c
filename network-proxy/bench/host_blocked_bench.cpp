// Cost of one host decision for an allow-listed public IP literal (no lookup)
// as the allow list grows, for exact names and `*.suffix` shapes.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "network_proxy/runtime.hpp"

namespace {

using namespace qv::network_proxy;
namespace asio = boost::asio;

enum class Shape { Exact, Suffix };

// Builds a state with `entries` allow entries and one deny entry: `entries - 1` generated
// patterns, then the IP literal, then the denied name. For example, 10 gives 9 patterns, the
// literal and the deny, so 11 entries in all.
NetworkProxyState make_state(Shape shape, int entries) {
    NetworkProxyConfig config;
    config.enabled = true;
    NetworkDomainPermissions domains;
    for (int i = 0; i + 1 < entries; ++i) {
        std::string pattern = shape == Shape::Exact ? fmt::format("host{}.example.com", i)
                                                    : fmt::format("*.zone{}.example.com", i);
        domains.entries.push_back({std::move(pattern), NetworkDomainPermission::Allow});
    }
    // The literal the loop asks about is appended after every generated pattern, so it comes last
    // among the allow entries.
    domains.entries.push_back({"93.184.216.34", NetworkDomainPermission::Allow});
    domains.entries.push_back({"blocked.example.com", NetworkDomainPermission::Deny});
    config.domains = std::move(domains);
    return NetworkProxyState(ConfigState::build(std::move(config)), std::make_shared<StaticConfigReloader>());
}

// The timed loop runs inside a coroutine because `host_blocked` is awaited. An empty verdict, or
// any verdict other than Allowed, ends the run with an error.
asio::awaitable<void> decide_loop(benchmark::State* st, const NetworkProxyState* state) {
    for (auto _ : *st) {
        auto verdict = co_await state->host_blocked("93.184.216.34", 443);
        if (!verdict || *verdict != HostVerdict::Allowed) {
            st->SkipWithError("unexpected verdict");
            break;
        }
        benchmark::DoNotOptimize(verdict);
    }
}

void BM_HostBlocked(benchmark::State& st, Shape shape) {
    // `decide_loop` holds pointers to `st` and `state`. They stay valid because `context.run()`
    // returns only once the coroutine has finished.
    NetworkProxyState state = make_state(shape, static_cast<int>(st.range(0)));
    asio::io_context context;
    // Rethrows any exception that escapes the coroutine, so it surfaces from `context.run()`.
    asio::co_spawn(context, decide_loop(&st, &state), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    context.run();
}

// Times `GlobSet` matching on its own, over `range(0)` suffix patterns. The result is not checked.
void BM_GlobSetSuffixName(benchmark::State& st) {
    std::vector<std::string> patterns;
    for (int i = 0; i < st.range(0); ++i) patterns.push_back(fmt::format("*.zone{}.example.com", i));
    GlobSet set = GlobSet::compile(patterns);
    for (auto _ : st) {
        bool matched = set.matches("deep.api.zone7.example.com");
        benchmark::DoNotOptimize(matched);
    }
}

// Each `Arg` becomes `st.range(0)`, the number of entries passed to `make_state`.
BENCHMARK_CAPTURE(BM_HostBlocked, exact, Shape::Exact)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(BM_HostBlocked, suffix, Shape::Suffix)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_GlobSetSuffixName)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
