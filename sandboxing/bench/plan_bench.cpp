// Cost of building a Seatbelt profile (and the whole launch plan) for
// workspace-write policies with many writable roots: side by side, and nested
// one inside the other with a .git directory in each, where every root
// excludes the .git of every root below it (n * (n + 1) / 2 exclusions).
// The nested case reports the process's peak resident memory; run one size
// per process (--benchmark_filter=BM_BuildSandboxExecPlanNested/400$) for a
// figure of that size alone, or use nested_roots_curve.sh.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/permissions.hpp"
#include "sandboxing/seatbelt.hpp"

#ifdef QV_BENCH_WITH_PLAN
#include "qv_sandbox_exec/plan_builder.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using qv::AbsolutePathBuf;

// n existing root directories, half of them with a .git directory, under one
// scratch directory that lives as long as the process.
class Fixture {
public:
    static Fixture& get() {
        static Fixture fixture;
        return fixture;
    }
    std::vector<AbsolutePathBuf> roots(std::size_t n) {
        std::vector<AbsolutePathBuf> out;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string dir = base_ + "/root-" + std::to_string(i);
            // Roots left by an earlier call are reused, so a run at 1000 after one at 100 creates
            // only the 900 new directories; even indices get a .git, e.g. n = 10 puts one in
            // root-0, root-2, root-4, root-6 and root-8.
            if (!fs::exists(dir)) {
                fs::create_directories(dir);
                if (i % 2 == 0) fs::create_directories(dir + "/.git");
            }
            // The path is absolute because base_ comes from the absolute mkdtemp pattern below.
            out.push_back(*AbsolutePathBuf::from_absolute_path(dir));
        }
        return out;
    }
    // n directories a, a/a, a/a/a, ... under their own scratch directory,
    // each holding a .git directory.
    std::vector<AbsolutePathBuf> nested_roots(std::size_t n) {
        std::vector<AbsolutePathBuf> out;
        // The size is part of the directory name, so each n gets its own chain: n = 3 gives
        // nested-3/a, nested-3/a/a and nested-3/a/a/a, each with its .git.
        std::string dir = base_ + "/nested-" + std::to_string(n);
        for (std::size_t i = 0; i < n; ++i) {
            dir += "/a";
            fs::create_directories(dir + "/.git");
            out.push_back(*AbsolutePathBuf::from_absolute_path(dir));
        }
        return out;
    }
    const std::string& workspace() const { return workspace_; }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

private:
    Fixture() {
        // mkdtemp overwrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string. Without a scratch directory no benchmark can run, so failure aborts.
        std::string pattern = "/var/tmp/qv-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        base_ = pattern;
        workspace_ = base_ + "/ws";
        // The workspace gets a .git too, so the plan builders see the same layout there as in the
        // roots.
        fs::create_directories(workspace_ + "/.git");
    }
    std::string base_;
    std::string workspace_;
};

void BM_AssembleProfileFromView(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto roots = Fixture::get().roots(n);
    qv::sandboxing::SeatbeltPolicyView view;
    view.reads_unrestricted = true;
    for (auto& root : roots) {
        // Every root carries its own .git in the second field and the same three names in the
        // third, so the view grows linearly with n.
        view.writable_roots.push_back({root, {root.join(".git")}, {".git", ".agents", ".lumex"}});
    }
    qv::sandboxing::CreateSeatbeltCommandArgsParams params;
    params.command = {"true"};
    // Roots and view are built before the loop, so only assemble_seatbelt_command_args is timed.
    for (auto _ : state) {
        auto args = qv::sandboxing::assemble_seatbelt_command_args(view, params, false);
        if (!args) state.SkipWithError(args.error().c_str());
        benchmark::DoNotOptimize(args);
    }
    // Together with ->Complexity() at registration, this lets the library fit a growth curve
    // across the 10, 100 and 1000 runs.
    state.SetComplexityN(state.range(0));
}

void BM_CreateSeatbeltCommandArgs(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto policy = qv::protocol::FileSystemSandboxPolicy::workspace_write(Fixture::get().roots(n), true, true);
    for (auto _ : state) {
        // create_seatbelt_command_args takes params by move, so each iteration builds a fresh one;
        // that construction is timed as well.
        qv::sandboxing::CreateSeatbeltCommandArgsParams params;
        params.command = {"true"};
        params.file_system_sandbox_policy = &policy;
        params.cwd = Fixture::get().workspace();
        auto args = qv::sandboxing::create_seatbelt_command_args(std::move(params));
        if (!args) state.SkipWithError(args.error().c_str());
        benchmark::DoNotOptimize(args);
    }
    state.SetComplexityN(state.range(0));
}

#ifdef QV_BENCH_WITH_PLAN
void BM_BuildSandboxExecPlan(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    qv::launcher::CliOptions options;
    options.workspace_root = Fixture::get().workspace();
    options.sandbox_policy = qv::protocol::SandboxPolicy{
        qv::protocol::SandboxPolicy::WorkspaceWrite{Fixture::get().roots(n), false, true, true}};
    const std::vector<std::string> command = {"true"};
    for (auto _ : state) {
        auto plan = qv::launcher::build_sandbox_exec_plan(options, command);
        if (!plan) state.SkipWithError(plan.error().c_str());
        benchmark::DoNotOptimize(plan);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildSandboxExecPlan)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_BuildSandboxExecPlanNested(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    qv::launcher::CliOptions options;
    options.workspace_root = Fixture::get().workspace();
    options.sandbox_policy = qv::protocol::SandboxPolicy{
        qv::protocol::SandboxPolicy::WorkspaceWrite{Fixture::get().nested_roots(n), false, true, true}};
    const std::vector<std::string> command = {"true"};
    std::size_t printed = 0;
    for (auto _ : state) {
        auto plan = qv::launcher::build_sandbox_exec_plan(options, command);
        if (!plan) {
            state.SkipWithError(plan.error().c_str());
            // After a failure, printed stays 0, so the args_MiB counter reports zero.
            break;
        }
        // printed is reset each iteration, so it holds the size of the last plan only; each
        // argument counts one extra byte, so arguments "-p" and "x" give 2 + 1 + 1 + 1 = 5.
        printed = 0;
        for (const std::string& arg : plan->args) printed += arg.size() + 1;
        benchmark::DoNotOptimize(plan);
    }
    // ru_maxrss is the peak since the process started, so it includes every size run earlier in
    // the same process.
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["args_MiB"] = static_cast<double>(printed) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetComplexityN(state.range(0));
}
// These sizes are fixed rather than fitted; the exclusions grow quadratically, e.g. 400 roots give
// 400 * 401 / 2 = 80,200.
BENCHMARK(BM_BuildSandboxExecPlanNested)
    ->Arg(50)
    ->Arg(100)
    ->Arg(150)
    ->Arg(200)
    ->Arg(300)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond);
#endif

// These two are registered whether or not QV_BENCH_WITH_PLAN is defined.
BENCHMARK(BM_AssembleProfileFromView)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CreateSeatbeltCommandArgs)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

// BENCHMARK_MAIN supplies main, which parses flags such as --benchmark_filter and runs the
// registered benchmarks.
BENCHMARK_MAIN();
