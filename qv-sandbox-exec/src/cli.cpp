/*
 * Turns the launcher's argument vector into a ParsedCli. collect_arguments copies argv after the
 * program name and refuses any argument that is not UTF-8. parse_cli then splits at the first
 * `--`, reads the flags before it and keeps everything after it as the command. Errors come back
 * as plain reason strings, and the first fault met is the one reported. Policy text, given inline
 * or read from a file by read_text_file, is parsed into a protocol::SandboxPolicy only after every
 * flag has been read and the conflicts between flags have been checked.
 */
#include "qv_sandbox_exec/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace qv::launcher {

namespace {

constexpr std::string_view WORKSPACE_ROOT = "--workspace-root";
constexpr std::string_view SANDBOX_POLICY = "--sandbox-policy";
constexpr std::string_view SANDBOX_POLICY_FILE = "--sandbox-policy-file";
constexpr std::string_view NETWORK = "--network";
constexpr std::string_view TIMEOUT_MS = "--timeout-ms";
constexpr std::string_view PRINT_PROFILE = "--print-profile";
constexpr std::string_view SET = "--set";

constexpr std::string_view MISSING_WORKSPACE_ROOT = "missing required flag --workspace-root <dir>";

std::string duplicate(std::string_view flag) { return fmt::format("duplicate flag {}", flag); }

// The whole file as UTF-8 text; the message is the reason alone. Read up to
// one byte past the bound and no further, whatever the file is: a size from
// stat says nothing about a pipe or a device (/dev/zero never ends).
std::expected<std::string, std::string> read_text_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::string contents;
    char buffer[65536];
    // The loop stops once one byte more than the bound has been kept, which is enough to tell a
    // file that is too large from one of exactly the bound.
    while (contents.size() <= MAX_POLICY_FILE_BYTES) {
        // Keeps contents from growing past the bound plus one: with 10 bytes left below the bound,
        // only 11 are asked for even though the buffer holds 65536.
        const std::size_t wanted = std::min(sizeof buffer, MAX_POLICY_FILE_BYTES + 1 - contents.size());
        const ssize_t n = ::read(fd, buffer, wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            const int code = errno;
            ::close(fd);
            return std::unexpected(os_error_text(code));
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (contents.size() > MAX_POLICY_FILE_BYTES) {
        return std::unexpected(fmt::format("the file holds more than {} bytes, the most a policy file may hold",
                                           MAX_POLICY_FILE_BYTES));
    }
    // Checked after the size, so a file that is too large is reported as such even when it is not
    // UTF-8.
    if (!utf8::is_valid(contents)) return std::unexpected("stream did not contain valid UTF-8");
    return contents;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_timeout_ms(std::string_view text) {
    // Empty text and a lone "+" are both refused; a leading '-' falls to the digit check, so "-1"
    // reads as an invalid digit.
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
    // Checked left to right, so whichever fault comes first is the one named.
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Overflow is caught before multiplying. With value 1844674407370955161, a digit 5 passes
        // because (max-5)/10 equals value, and it gives exactly the 64-bit maximum; a digit 6
        // makes (max-6)/10 one smaller than value and is refused.
        if (value > (max - digit) / 10) return std::unexpected("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

std::expected<protocol::SandboxPolicy, std::string> parse_sandbox_policy(std::string_view json) {
    auto policy = protocol::sandbox_policy_from_json(json);
    if (!policy) return std::unexpected(fmt::format("invalid sandbox policy JSON: {}", policy.error()));
    return std::move(*policy);
}

std::expected<ParsedCli, std::string> parse_cli(const std::vector<std::string>& args) {
    // The separator and the command come first, before any option is examined.
    std::size_t separator = args.size();
    // Only the first "--" is the separator; any later "--" is passed through as part of the
    // command.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            separator = i;
            break;
        }
    }
    if (separator == args.size()) return std::unexpected("missing `--` separator before the command");
    if (separator + 1 == args.size()) return std::unexpected("missing command after `--`");
    if (separator == 0) return std::unexpected(std::string(MISSING_WORKSPACE_ROOT));

    ParsedCli parsed;
    std::optional<std::string> workspace_root;
    std::optional<std::string> policy_text;
    std::optional<std::string> policy_file;
    // Tracked apart from options.network, which holds only the value, so both a repetition and the
    // conflict with a policy can be detected.
    bool network_given = false;

    for (std::size_t i = 0; i < separator; ++i) {
        const std::string& name = args[i];
        if (name == PRINT_PROFILE) {
            if (parsed.print_profile) return std::unexpected(duplicate(PRINT_PROFILE));
            parsed.print_profile = true;
            continue;
        }
        // Any name outside the known set is refused here, including a `--flag=value` spelling,
        // since names are compared whole.
        if (name != WORKSPACE_ROOT && name != SANDBOX_POLICY && name != SANDBOX_POLICY_FILE && name != NETWORK &&
            name != TIMEOUT_MS && name != SET) {
            return std::unexpected(fmt::format("unknown argument `{}`", name));
        }
        // The value must lie before the separator. In `--set -- -- true` the first "--" is the
        // separator, so --set has no value even though another "--" follows.
        if (i + 1 >= separator) return std::unexpected(fmt::format("missing value for {}", name));
        // The next argument is taken as the value whatever it looks like, so `--workspace-root
        // --network` sets the root to "--network".
        const std::string& value = args[++i];

        if (name == WORKSPACE_ROOT || name == SANDBOX_POLICY || name == SANDBOX_POLICY_FILE) {
            std::optional<std::string>& slot =
                name == WORKSPACE_ROOT ? workspace_root : (name == SANDBOX_POLICY ? policy_text : policy_file);
            if (slot) return std::unexpected(duplicate(name));
            slot = value;
        } else if (name == NETWORK) {
            // A bad value is reported before a repetition.
            if (value != "enabled" && value != "deny") {
                return std::unexpected(
                    fmt::format("--network only supports [\"deny\", \"enabled\"], got `{}`", value));
            }
            if (network_given) return std::unexpected(duplicate(NETWORK));
            network_given = true;
            parsed.options.network = value == "enabled";
        } else if (name == TIMEOUT_MS) {
            auto timeout = parse_timeout_ms(value);
            if (!timeout) {
                return std::unexpected(
                    fmt::format("invalid value for {}: `{}` ({})", TIMEOUT_MS, value, timeout.error()));
            }
            if (parsed.options.timeout_ms) return std::unexpected(duplicate(TIMEOUT_MS));
            parsed.options.timeout_ms = *timeout;
        } else {  // --set
            const std::size_t equals = value.find('=');
            if (equals == std::string::npos) {
                return std::unexpected(fmt::format("invalid value for {}: `{}` (expected KEY=VALUE)", SET, value));
            }
            // An empty value after '=' is allowed and only an empty key is refused, so "A=" sets A
            // to "".
            if (equals == 0) return std::unexpected(fmt::format("invalid value for {}: `{}` (empty key)", SET, value));
            std::string key = value.substr(0, equals);
            auto& overrides = parsed.options.env_overrides;
            // A later --set of the same key wins. The earlier pair is removed and the new one
            // appended, so `--set A=1 --set B=2 --set A=3` yields B=2 then A=3.
            std::erase_if(overrides, [&](const auto& pair) { return pair.first == key; });
            overrides.emplace_back(std::move(key), value.substr(equals + 1));
        }
    }

    // Checked after the loop, so a flag error met earlier is reported first.
    if (!workspace_root) return std::unexpected(std::string(MISSING_WORKSPACE_ROOT));
    parsed.options.workspace_root = std::move(*workspace_root);
    if (policy_text && policy_file) {
        return std::unexpected("--sandbox-policy and --sandbox-policy-file are mutually exclusive");
    }
    if (policy_file) {
        // Read before the --network conflict is looked at, so an unreadable
        // file is what gets reported.
        auto contents = read_text_file(*policy_file);
        if (!contents) {
            return std::unexpected(fmt::format("cannot read --sandbox-policy-file {}: {}", *policy_file, contents.error()));
        }
        policy_text = std::move(*contents);
    }
    if (policy_text) {
        if (network_given) {
            return std::unexpected(
                "--sandbox-policy and --network are mutually exclusive; the policy's `network_access` field "
                "determines network access");
        }
        auto policy = parse_sandbox_policy(*policy_text);
        if (!policy) return std::unexpected(std::move(policy).error());
        parsed.options.sandbox_policy = std::move(*policy);
    }

    // The command is everything after the separator, kept as given, including any later "--".
    parsed.command.assign(args.begin() + static_cast<std::ptrdiff_t>(separator) + 1, args.end());
    return parsed;
}

std::expected<std::vector<std::string>, std::string> collect_arguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // Starts at 1 to skip the program name. The index in the message is the argv position, so the
    // first user argument is argument 1.
    for (int i = 1; i < argc; ++i) {
        std::string arg(argv[i]);
        if (!utf8::is_valid(arg)) {
            return std::unexpected(fmt::format("invalid-arguments: argument {} is not valid UTF-8", i));
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace qv::launcher
