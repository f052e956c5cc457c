// Leaves issued per second for one intercepted connection each: a fresh P-256
// key, the authority's signature, the PEM write and read-back and the TLS
// server context, under a P-256 and an RSA-2048 authority (the committed test
// authorities).

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "network_proxy/certs.hpp"

namespace {

using namespace qv::network_proxy;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void issue_leaves(benchmark::State& state, const std::string& stem) {
    std::string dir = QV_TESTDATA_DIR;
    auto ca = ManagedMitmCa::from_pem(read_file(dir + "/" + stem + ".pem"), read_file(dir + "/" + stem + ".key"));
    if (!ca) {
        state.SkipWithError(ca.error().full_chain().c_str());
        return;
    }
    for (auto _ : state) {
        auto settings = (*ca)->tls_acceptor_data_for_host("api.example.com");
        if (!settings) {
            state.SkipWithError(settings.error().full_chain().c_str());
            return;
        }
        benchmark::DoNotOptimize(settings);
    }
    state.counters["leaves_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

void BM_LeafP256Ca(benchmark::State& state) { issue_leaves(state, "ca"); }
void BM_LeafRsa2048Ca(benchmark::State& state) { issue_leaves(state, "rsa-ca"); }

BENCHMARK(BM_LeafP256Ca)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LeafRsa2048Ca)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
