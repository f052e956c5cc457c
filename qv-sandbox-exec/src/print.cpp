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
namespace {

// Hands the print-mode text to `out` piece by piece, in order.
template <class Out>
void print_pieces(const SandboxExecPlan& plan, Out out) {
    out("QV_SANDBOX_EXEC_PROGRAM ");
    out(plan.program);
    out("\nQV_SANDBOX_EXEC_CWD ");
    out(utf8::to_lossy(plan.cwd));
    out("\n");
    // Only the first "-p" counts; with nothing after it there is no profile.
    const auto flag = std::find(plan.args.begin(), plan.args.end(), "-p");
    if (flag != plan.args.end() && std::next(flag) != plan.args.end()) {
        out("QV_SANDBOX_EXEC_PROFILE_BEGIN\n");
        out(*std::next(flag));
        out("\nQV_SANDBOX_EXEC_PROFILE_END\n");
    }
    out("QV_SANDBOX_EXEC_ARGV_BEGIN\n");
    for (const std::string& arg : plan.args) {
        out(arg);
        out("\n");
    }
    out("QV_SANDBOX_EXEC_ARGV_END\n");
}

void write_all(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_unavailable(fmt::format("print-failed: {}", os_error_text(errno)));
        if (n == 0) fail_unavailable("print-failed: standard output accepted no bytes");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string render_print_output(const SandboxExecPlan& plan) {
    std::string out;
    print_pieces(plan, [&](std::string_view piece) { out += piece; });
    return out;
}

void write_print_output(const SandboxExecPlan& plan) {
    // Through a fixed buffer rather than one text of the whole output: a large
    // policy prints many megabytes, which a second copy in memory would double.
    constexpr std::size_t BUFFER_SIZE = 1 << 16;
    std::string buffer;
    buffer.reserve(BUFFER_SIZE);
    print_pieces(plan, [&](std::string_view piece) {
        if (buffer.size() + piece.size() > BUFFER_SIZE) {
            write_all(buffer);
            buffer.clear();
        }
        if (piece.size() >= BUFFER_SIZE) {
            write_all(piece);
        } else {
            buffer += piece;
        }
    });
    write_all(buffer);
}

}  // namespace qv::launcher
