#pragma once
// Print mode: shows the prepared sandbox-exec invocation instead of running it.

#include <string>

#include "qv_sandbox_exec/plan.hpp"

namespace qv::launcher {

// The print-mode text: the program line, the working-directory line (invalid
// UTF-8 shown as U+FFFD), the profile block when the first "-p" has a value
// after it, and the argument block with every argument on its own line. The
// environment and the time limit are not shown.
std::string render_print_output(const SandboxExecPlan& plan);

// Writes render_print_output to standard output. A failed write ends the
// launcher through fail_unavailable ("print-failed: {}"), so a lost profile is
// never reported as success.
void write_print_output(const SandboxExecPlan& plan);

}  // namespace qv::launcher
