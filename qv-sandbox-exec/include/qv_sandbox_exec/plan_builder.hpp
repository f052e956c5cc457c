#pragma once
// Turns the parsed command line into the launch plan: the canonical workspace
// root, the file-system policy and network switch, the Seatbelt arguments, the
// browser process-exec denials, and the child's filtered environment.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/permissions.hpp"
#include "qv_sandbox_exec/cli.hpp"
#include "qv_sandbox_exec/plan.hpp"

namespace qv::launcher {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Appended to the profile unless the policy grants full access or names an
// external sandbox: the sandboxed command may not start Chrome or Chrome for
// Testing, wherever they lie, nor the headless shell.
inline constexpr std::string_view BROWSER_PROCESS_EXEC_DENY_RULES =
    "\n"
    "(deny process-exec (regex #\"(^|/)Google Chrome( for Testing)?[.]app/Contents/MacOS/Google Chrome( for "
    "Testing)?$\"))\n"
    "(deny process-exec (regex #\"(^|/)chrome-headless-shell$\"))\n";

// The root resolved by the operating system (absolute, no links, "." or "..").
// Message: "workspace root {} is not accessible: {}".
std::expected<std::string, std::string> canonical_workspace_root(std::string_view workspace_root);

// The workspace-write policy for the canonical root, /tmp and TMPDIR included.
// Message: "workspace root {} is not absolute: {}".
std::expected<protocol::FileSystemSandboxPolicy, std::string> build_file_system_policy(std::string_view canonical_root);

// PATH, HOME, LANG, SHELL, TMPDIR and LC_* pass; DYLD_* never does.
bool parent_env_key_is_preserved(std::string_view name);

// Appends the pair unless its name is already present.
void push_unique(EnvList& env, std::pair<std::string, std::string> pair);

// The child's environment from the parent's "NAME=VALUE" entries (in the order
// the operating system lists them) and the --set pairs. Entries whose name or
// value is not UTF-8 are dropped, the first of a name wins; then each override
// replaces its name and goes to the end, except DYLD_* names, dropped silently.
EnvList filtered_environment_from(const std::vector<std::string>& parent_environment, const EnvList& env_overrides);

// The same over this process's environment.
EnvList filtered_environment(const EnvList& env_overrides);

// This process's environment as "NAME=VALUE" entries, in order.
std::vector<std::string> process_environment();

std::expected<SandboxExecPlan, std::string> build_sandbox_exec_plan(const CliOptions& options,
                                                                    const std::vector<std::string>& command);

// build_sandbox_exec_plan with the parent's environment given.
std::expected<SandboxExecPlan, std::string> build_sandbox_exec_plan_with_env(
    const CliOptions& options, const std::vector<std::string>& command,
    const std::vector<std::string>& parent_environment);

}  // namespace qv::launcher
