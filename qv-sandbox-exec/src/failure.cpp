#include "qv_sandbox_exec/failure.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv::launcher {

std::string failure_line(std::string_view message) {
    std::string line = "QV_SANDBOX_UNAVAILABLE:";
    line.reserve(line.size() + message.size() + 1);
    for (char c : message) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
    line.push_back('\n');
    return line;
}

void fail_unavailable(std::string_view message) {
    const std::string line = failure_line(message);
    // One write(2) loop: the line must not interleave with buffered stdio output,
    // and a failing stderr must not change the status.
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::_Exit(LAUNCHER_FAILURE_STATUS);
}

}  // namespace qv::launcher
