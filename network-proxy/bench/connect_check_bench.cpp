// Cost of the dialer's per-address check for a public address, the common
// case, as the number of denied addresses grows: no reload, no lock, one
// range test and a scan of the published deny-address snapshot.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "outbound/connect_policy_check.hpp"
#include "network_proxy/runtime.hpp"

namespace {

using namespace qv::network_proxy;
namespace asio = boost::asio;

NetworkProxyState make_state(int denied) {
    NetworkProxyConfig config;
    config.enabled = true;
    NetworkDomainPermissions domains;
    domains.entries.push_back({"*", NetworkDomainPermission::Allow});
    for (int i = 0; i < denied; ++i) {
        std::string address = fmt::format("198.{}.{}.1", 51 + i / 256 % 2, i % 256);
        domains.entries.push_back({std::move(address), NetworkDomainPermission::Deny});
    }
    config.domains = std::move(domains);
    return NetworkProxyState(ConfigState::build(std::move(config)), std::make_shared<StaticConfigReloader>());
}

asio::awaitable<void> check_loop(benchmark::State* st, const NetworkProxyState* state) {
    const IpAddress public_address = *parse_ip_literal("93.184.216.34");
    const std::string host = "public.example";
    for (auto _ : *st) {
        auto allowed = co_await target_address_allowed(*state, host, 443, public_address);
        if (!allowed || !*allowed) {
            st->SkipWithError("unexpected refusal");
            break;
        }
        benchmark::DoNotOptimize(allowed);
    }
}

void BM_PublicAddressCheck(benchmark::State& st) {
    NetworkProxyState state = make_state(static_cast<int>(st.range(0)));
    asio::io_context context;
    asio::co_spawn(context, check_loop(&st, &state), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    context.run();
}

}  // namespace

BENCHMARK(BM_PublicAddressCheck)->Arg(0)->Arg(10)->Arg(100);

BENCHMARK_MAIN();
