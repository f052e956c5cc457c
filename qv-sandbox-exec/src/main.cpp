// qv-sandbox-exec: runs one command under the Seatbelt sandbox, or prints the
// sandbox-exec invocation that would do so.

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "qv_sandbox_exec/cli.hpp"
#include "qv_sandbox_exec/failure.hpp"
#include "qv_sandbox_exec/plan.hpp"
#include "qv_sandbox_exec/print.hpp"

using namespace qv::launcher;

int main(int argc, char** argv) {
    auto args = collect_arguments(argc, argv);
    if (!args) fail_unavailable(args.error());

    auto parsed = parse_cli(*args);
    if (!parsed) fail_unavailable(fmt::format("invalid-arguments: {}", parsed.error()));

    fail_unavailable("plan builder not available");
}
