// Test stand-in for /usr/bin/sandbox-exec: checks the invocation, then replaces
// itself with the command. It confines nothing.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "seatbelt_checker/seatbelt_checker.hpp"

namespace {

// One line on stderr, written with write(2) so nothing is left in a buffer
// when the process image is replaced or ends.
void report(std::string_view message) {
    std::string line = "sandbox-exec: ";
    for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto invocation = qv::platform::check_sandbox_exec_args(args);
    if (!invocation) {
        report(invocation.error().message());
        return qv::platform::STANDIN_INVALID_INPUT_STATUS;
    }

    // exec in place: the launcher's child keeps its pid and process group, and
    // the command's exit status is the status the launcher sees.
    std::vector<char*> command_argv;
    for (std::string& word : invocation->command) command_argv.push_back(word.data());
    command_argv.push_back(nullptr);
    ::execvp(command_argv[0], command_argv.data());

    const int error = errno;
    report(invocation->command[0] + ": " + qv::os_error_text(error));
    return error == ENOENT || error == ENOTDIR ? qv::platform::STANDIN_COMMAND_NOT_FOUND_STATUS
                                               : qv::platform::STANDIN_COMMAND_NOT_EXECUTABLE_STATUS;
}
