#pragma once
// Runs the plan's child in a process group of its own and maps its end to the
// launcher's exit status.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "qv_sandbox_exec/plan.hpp"

namespace qv::launcher {

// Process-group id of the running child; 0 while there is none. Read by the
// termination handler, so it must stay lock-free.
extern std::atomic<pid_t> SANDBOXED_CHILD_PGID;

// Installs kill_child_group_and_exit for SIGINT, SIGTERM and SIGHUP (in that
// order), and puts SIGCHLD back to its default disposition.
void install_termination_handlers();

// The termination handler: kills the recorded child group, then ends the
// launcher with 128 + signal. Async-signal-safe.
extern "C" void kill_child_group_and_exit(int signal);

// Starts the plan and waits for it; answers the launcher's exit status.
// `timeout_ms` absent means no time limit. Launcher failures end the process
// through fail_unavailable.
int run_plan(const SandboxExecPlan& plan, std::optional<std::uint64_t> timeout_ms);

}  // namespace qv::launcher
