#pragma once
// The launcher's command line:
//   qv-sandbox-exec OPTION... -- COMMAND [ARGUMENT...]

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/protocol.hpp"

namespace qv::launcher {

// The most bytes a --sandbox-policy-file may hold: 1 MiB. A policy names a
// few roots and switches; even thousands of writable roots fit many times
// over. A larger file (or a device that never ends) is refused unread past
// this bound, as an unreadable one is.
inline constexpr std::size_t MAX_POLICY_FILE_BYTES = std::size_t{1} << 20;

// The parsed options, as the plan builder takes them.
struct CliOptions {
    std::optional<std::uint64_t> timeout_ms;  // --timeout-ms; none: no time limit
    std::string workspace_root;               // --workspace-root, as typed
    // --set KEY=VALUE pairs; keys unique, a repeated key moves to the end.
    std::vector<std::pair<std::string, std::string>> env_overrides;
    std::optional<protocol::SandboxPolicy> sandbox_policy;  // --sandbox-policy(-file), read
    bool network = false;                                   // --network enabled
};

// What parse_cli yields beside the options.
struct ParsedCli {
    CliOptions options;
    std::vector<std::string> command;  // everything after the first "--"; never empty
    bool print_profile = false;        // --print-profile
};

// Parses the arguments (without the program name). The checks, in order: the
// "--" separator and a command after it; at least one option; the options from
// left to right (unknown names, missing values, bad values, then repeats);
// --workspace-root given; the two policy options not both given; the policy
// file read; a policy and --network not both given; the policy JSON read.
// The message is the bare reason; the caller prefixes "invalid-arguments: ".
std::expected<ParsedCli, std::string> parse_cli(const std::vector<std::string>& args);

// Reads the policy JSON; the message is "invalid sandbox policy JSON: {}".
std::expected<protocol::SandboxPolicy, std::string> parse_sandbox_policy(std::string_view json);

// Reads --timeout-ms: an optional "+", then decimal digits, at most 2^64-1.
// The message is the reason alone ("cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type").
std::expected<std::uint64_t, std::string> parse_timeout_ms(std::string_view text);

// The process arguments without the program name, refused as a whole when one
// is not valid UTF-8. The message is the complete failure message:
// "invalid-arguments: argument {index} is not valid UTF-8", where index 1 is
// the first argument after the program name.
std::expected<std::vector<std::string>, std::string> collect_arguments(int argc, const char* const* argv);

}  // namespace qv::launcher
