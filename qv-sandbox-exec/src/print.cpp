#include "qv_sandbox_exec/print.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "qv_sandbox_exec/failure.hpp"

namespace qv::launcher {

std::string render_print_output(const SandboxExecPlan& plan) {
    std::string out;
    out += fmt::format("QV_SANDBOX_EXEC_PROGRAM {}\n", plan.program);
    out += fmt::format("QV_SANDBOX_EXEC_CWD {}\n", utf8::to_lossy(plan.cwd));
    // Only the first "-p" counts; with nothing after it there is no profile.
    const auto flag = std::find(plan.args.begin(), plan.args.end(), "-p");
    if (flag != plan.args.end() && std::next(flag) != plan.args.end()) {
        out += "QV_SANDBOX_EXEC_PROFILE_BEGIN\n";
        out += *std::next(flag);
        out += "\nQV_SANDBOX_EXEC_PROFILE_END\n";
    }
    out += "QV_SANDBOX_EXEC_ARGV_BEGIN\n";
    for (const std::string& arg : plan.args) {
        out += arg;
        out.push_back('\n');
    }
    out += "QV_SANDBOX_EXEC_ARGV_END\n";
    return out;
}

void write_print_output(const SandboxExecPlan& plan) {
    const std::string text = render_print_output(plan);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_unavailable(fmt::format("print-failed: {}", os_error_text(errno)));
        if (n == 0) fail_unavailable("print-failed: standard output accepted no bytes");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace qv::launcher
