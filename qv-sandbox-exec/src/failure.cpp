#include "qv_sandbox_exec/failure.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace qv::launcher {

namespace {

void append_escaped(std::string& line, unsigned char code) {
    constexpr std::string_view HEX = "0123456789abcdef";
    line += "\\u00";
    line.push_back(HEX[code >> 4]);
    line.push_back(HEX[code & 0xf]);
}

}  // namespace

std::string failure_line(std::string_view message) {
    std::string line = "QV_SANDBOX_UNAVAILABLE:";
    line.reserve(line.size() + message.size() + 1);
    // Messages quote policy text, paths and arguments as they were given. A
    // control character among them would act on the terminal that shows the
    // line (ESC [2J clears it), so it is written as an escape instead.
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c == '\r' || c == '\n') {
            line.push_back(' ');
        } else if (c < 0x20 || c == 0x7f) {
            append_escaped(line, c);
        } else if (c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the C1 controls (CSI among them) in UTF-8.
            append_escaped(line, static_cast<unsigned char>(message[++i]));
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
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
