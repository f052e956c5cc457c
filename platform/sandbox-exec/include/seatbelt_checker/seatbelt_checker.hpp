#pragma once
// Checks of a Seatbelt invocation as the launcher builds it: the argument list
// ("-p", profile, "-DNAME=VALUE"..., "--", command...) and the profile text.
// The test stand-in for sandbox-exec runs these before it starts the command;
// unit tests of other components call them on the profiles they produce.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qv::platform {

// Exit status of the stand-in when it refuses its arguments or its profile.
inline constexpr int STANDIN_INVALID_INPUT_STATUS = 71;
// Exit status of the stand-in when the command cannot be found.
inline constexpr int STANDIN_COMMAND_NOT_FOUND_STATUS = 127;
// Exit status of the stand-in when the command exists but cannot be started.
inline constexpr int STANDIN_COMMAND_NOT_EXECUTABLE_STATUS = 126;

// One "-D" definition.
struct SeatbeltParam {
    std::string name;
    std::string value;

    bool operator==(const SeatbeltParam&) const = default;
};

// A parsed argument list.
struct SandboxExecInvocation {
    std::string profile;
    std::vector<SeatbeltParam> params;  // in command-line order
    std::vector<std::string> command;   // never empty
};

// One node of a profile's syntax tree.
struct SbplNode {
    enum class Kind {
        List,    // ( ... ), children in order
        Symbol,  // a bare word such as allow, file-read*, 1
        String,  // "..."; text holds the content with escapes resolved
        Regex,   // #"..."; text holds the content exactly as written
    };
    Kind kind = Kind::Symbol;
    std::string text;
    std::vector<SbplNode> children;
    std::size_t line = 1;  // line of the node's first character, from 1

    bool operator==(const SbplNode&) const = default;
};

// Splits a profile into its top-level forms. Fails on unbalanced parentheses,
// unterminated strings or regex literals, NUL bytes, and tokens outside a form.
// Comments (";" to the end of the line) and white space are dropped.
qv::Result<std::vector<SbplNode>> parse_sbpl(std::string_view profile);

// Parses the arguments that follow the program name: "-p PROFILE" once,
// "-DNAME=VALUE" or "-D NAME=VALUE" any number of times, an optional "--",
// then the command (at least one word).
qv::Result<SandboxExecInvocation> parse_sandbox_exec_args(std::span<const std::string> args);

// Checks a profile against its definitions: it parses; its first form is
// (version 1); (deny default) is a top-level form; every regex literal
// compiles as a POSIX extended regular expression; every (param "X") has a
// definition, every definition is used, and no name is defined twice.
qv::Result<void> check_seatbelt_profile(std::string_view profile, std::span<const SeatbeltParam> params);

// parse_sandbox_exec_args followed by check_seatbelt_profile.
qv::Result<SandboxExecInvocation> check_sandbox_exec_args(std::span<const std::string> args);

}  // namespace qv::platform
