#pragma once
// The launcher's single failure line.

#include <string>
#include <string_view>

namespace qv::launcher {

// Status of every launcher failure.
inline constexpr int LAUNCHER_FAILURE_STATUS = 250;

// "QV_SANDBOX_UNAVAILABLE:" + message + "\n", with every CR and LF in the
// message turned into a blank so the failure stays on one line, and every
// other control character (C0, DEL, C1) written as \u00xx, so quoted text
// cannot act on the terminal.
std::string failure_line(std::string_view message);

// Writes the failure line to standard error and ends the process with 250.
[[noreturn]] void fail_unavailable(std::string_view message);

}  // namespace qv::launcher
