// qv-sandbox-exec: runs one command under the Seatbelt sandbox, or prints the
// sandbox-exec invocation that would do so.

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "qv_sandbox_exec/cli.hpp"
#include "qv_sandbox_exec/failure.hpp"
#include "qv_sandbox_exec/plan.hpp"
#include "qv_sandbox_exec/plan_builder.hpp"
#include "qv_sandbox_exec/print.hpp"
#include "qv_sandbox_exec/supervisor.hpp"

using namespace qv::launcher;

int main(int argc, char** argv) {
    // First of all, so a termination signal during start-up already ends the
    // launcher with 128 + signal.
    install_termination_handlers();

    auto args = collect_arguments(argc, argv);
    if (!args) fail_unavailable(args.error());

    auto parsed = parse_cli(*args);
    if (!parsed) fail_unavailable(fmt::format("invalid-arguments: {}", parsed.error()));

    auto plan = build_sandbox_exec_plan(parsed->options, parsed->command);
    if (!plan) fail_unavailable(plan.error());

    if (parsed->print_profile) {
        // Print mode neither needs sandbox-exec to exist nor uses the time limit.
        write_print_output(*plan);
        return 0;
    }

    // Followed through symbolic links; the cause of a failure is not shown.
    struct stat info {};
    if (::stat(plan->program.c_str(), &info) != 0) {
        fail_unavailable(fmt::format("sandbox-exec-missing: {} not found", plan->program));
    }

    // The time limit stays unsigned 64-bit all the way down: the largest value
    // must mean "practically never", not wrap into an immediate time-out.
    return run_plan(*plan, parsed->options.timeout_ms);
}
