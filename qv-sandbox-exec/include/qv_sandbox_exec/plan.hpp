#pragma once
// The launch plan: everything needed to start the sandboxed child, decided
// before anything runs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::launcher {

// The only program the launcher ever starts.
inline constexpr std::string_view SANDBOX_EXEC_PROGRAM = "/usr/bin/sandbox-exec";

struct SandboxExecPlan {
    std::string program;                                   // always SANDBOX_EXEC_PROGRAM
    std::vector<std::string> args;                         // "-p", profile, "-DNAME=VALUE"..., "--", command...
    std::string cwd;                                       // the canonical workspace root (bytes)
    std::vector<std::pair<std::string, std::string>> env;  // the child's whole environment, in order
};

}  // namespace qv::launcher
