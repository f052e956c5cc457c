/*
 * Exercises the launcher's command-line layer as seen from outside: parse_cli turns an argument
 * vector into options, a print-profile flag and the command, or into a single error string;
 * parse_timeout_ms, collect_arguments, failure_line and render_print_output are checked on their
 * own. The refusal table pins down which check reports first when several would fail, so
 * reordering checks inside parse_cli will show up here. Tests that need policy files on disk share
 * the PolicyFiles fixture, which gives each test a fresh temporary directory and removes it
 * afterwards. Expected messages are compared byte for byte, so any change in wording must be
 * matched here.
 */
#include "qv_sandbox_exec/cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "qv_sandbox_exec/failure.hpp"
#include "qv_sandbox_exec/print.hpp"

namespace qv::launcher {
namespace {

using Args = std::vector<std::string>;
using P = protocol::SandboxPolicy;

// Shared by every case where a policy and --network are both given, so the wording is kept in one
// place.
const std::string NETWORK_CONFLICT =
    "--sandbox-policy and --network are mutually exclusive; the policy's `network_access` field determines network "
    "access";

// A scratch directory for policy files, removed afterwards.
class PolicyFiles : public ::testing::Test {
protected:
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the writable buffer of pattern
    // is passed; a failed ASSERT here stops the test before it runs with an empty dir_.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Taken after mkdtemp so dir_ holds the real, filled-in name.
        dir_ = pattern;
    }
    // Removes every file write() created, together with the directory itself.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Returns the full path for use as a --sandbox-policy-file value; the temporary ofstream is
    // closed at the end of its statement, so the file is complete before any parse_cli call reads
    // it.
    std::string write(std::string_view name, std::string_view contents) {
        const std::string path = dir_ + "/" + std::string(name);
        // Binary mode keeps the bytes exactly as given, which the byte-count and UTF-8 tests
        // depend on.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    std::string dir_;
};

// The cases show the checking order: the `--` separator and a command after it, then options left
// to right (unknown name, missing value, invalid value, duplicate), then the required
// --workspace-root, then the two policy flags against each other, then reading a policy file, then
// the conflict with --network, and only last the policy JSON itself. For example, `--timeout-ms 5
// --timeout-ms x` reports the bad value, not the duplicate, because a value is checked before the
// flag is counted twice.
TEST(ParseCli, RefusalsInTheirOrder) {
    struct Case {
        Args args;
        std::string expected;
    } cases[] = {
        {{}, "missing `--` separator before the command"},
        {{"--workspace-root", "/w"}, "missing `--` separator before the command"},
        {{"--workspace-root", "/w", "--"}, "missing command after `--`"},
        // The separator checks come before any option is looked at.
        {{"--bogus", "--"}, "missing command after `--`"},
        {{"--", "ls"}, "missing required flag --workspace-root <dir>"},
        {{"--bogus", "--", "ls"}, "unknown argument `--bogus`"},
        {{"--Workspace-Root", "/w", "--", "ls"}, "unknown argument `--Workspace-Root`"},
        {{"--workspace-root=/w", "--", "ls"}, "unknown argument `--workspace-root=/w`"},
        {{"-w", "/w", "--", "ls"}, "unknown argument `-w`"},
        {{"--workspace", "/w", "--", "ls"}, "unknown argument `--workspace`"},
        {{"--workspace-root", "/w", "stray", "--", "ls"}, "unknown argument `stray`"},
        {{"--workspace-root", "--", "ls"}, "missing value for --workspace-root"},
        {{"--workspace-root", "/w", "--set", "--", "--", "true"}, "missing value for --set"},
        {{"--workspace-root", "/w", "--timeout-ms", "--", "true"}, "missing value for --timeout-ms"},
        {{"--workspace-root", "/w", "--network", "--", "true"}, "missing value for --network"},
        {{"--workspace-root", "/w", "--sandbox-policy", "--", "true"}, "missing value for --sandbox-policy"},
        {{"--workspace-root", "/w", "--sandbox-policy-file", "--", "true"}, "missing value for --sandbox-policy-file"},
        {{"--workspace-root", "/w", "--network", "yes", "--network", "deny", "--", "true"},
         "--network only supports [\"deny\", \"enabled\"], got `yes`"},
        {{"--workspace-root", "/w", "--network", "deny", "--network", "Enabled", "--", "true"},
         "--network only supports [\"deny\", \"enabled\"], got `Enabled`"},
        {{"--workspace-root", "/w", "--network", "deny", "--network", "deny", "--", "true"},
         "duplicate flag --network"},
        {{"--workspace-root", "/w", "--timeout-ms", "", "--", "true"},
         "invalid value for --timeout-ms: `` (cannot parse integer from empty string)"},
        {{"--workspace-root", "/w", "--timeout-ms", "-1", "--", "true"},
         "invalid value for --timeout-ms: `-1` (invalid digit found in string)"},
        {{"--workspace-root", "/w", "--timeout-ms", "18446744073709551616", "--", "true"},
         "invalid value for --timeout-ms: `18446744073709551616` (number too large to fit in target type)"},
        {{"--workspace-root", "/w", "--timeout-ms", "5", "--timeout-ms", "x", "--", "true"},
         "invalid value for --timeout-ms: `x` (invalid digit found in string)"},
        {{"--workspace-root", "/w", "--timeout-ms", "5", "--timeout-ms", "5", "--", "true"},
         "duplicate flag --timeout-ms"},
        {{"--workspace-root", "/w", "--set", "NOEQUALS", "--", "true"},
         "invalid value for --set: `NOEQUALS` (expected KEY=VALUE)"},
        {{"--workspace-root", "/w", "--set", "=x", "--", "true"}, "invalid value for --set: `=x` (empty key)"},
        {{"--workspace-root", "/w", "--set", "=", "--", "true"}, "invalid value for --set: `=` (empty key)"},
        {{"--workspace-root", "/w", "--workspace-root", "/v", "--", "true"}, "duplicate flag --workspace-root"},
        {{"--workspace-root", "/w", "--sandbox-policy", "{}", "--sandbox-policy", "{}", "--", "true"},
         "duplicate flag --sandbox-policy"},
        {{"--workspace-root", "/w", "--sandbox-policy-file", "a", "--sandbox-policy-file", "a", "--", "true"},
         "duplicate flag --sandbox-policy-file"},
        {{"--workspace-root", "/w", "--print-profile", "--print-profile", "--", "true"},
         "duplicate flag --print-profile"},
        // The first offending option reports, whatever comes later.
        {{"--workspace-root", "/w", "--workspace-root", "/v", "--bogus", "--", "true"},
         "duplicate flag --workspace-root"},
        {{"--set", "A=1", "--", "true"}, "missing required flag --workspace-root <dir>"},
        {{"--print-profile", "--", "true"}, "missing required flag --workspace-root <dir>"},
        {{"--workspace-root", "/w", "--sandbox-policy", "{}", "--sandbox-policy-file", "/nonexistent", "--", "true"},
         "--sandbox-policy and --sandbox-policy-file are mutually exclusive"},
        {{"--workspace-root", "/w", "--sandbox-policy", R"({"type":"read-only"})", "--network", "deny", "--", "true"},
         NETWORK_CONFLICT},
        {{"--network", "enabled", "--workspace-root", "/w", "--sandbox-policy", "x", "--", "true"}, NETWORK_CONFLICT},
        // A missing policy file is reported rather than the conflict with --network.
        {{"--workspace-root", "/w", "--sandbox-policy-file", "/nonexistent-qv/policy.json", "--network", "deny", "--",
          "true"},
         "cannot read --sandbox-policy-file /nonexistent-qv/policy.json: No such file or directory (os error 2)"},
        {{"--workspace-root", "/w", "--sandbox-policy-file", "/", "--", "true"},
         "cannot read --sandbox-policy-file /: Is a directory (os error 21)"},
        {{"--workspace-root", "/nonexistent", "--sandbox-policy", "{}", "--", "true"},
         "invalid sandbox policy JSON: missing field `type` at line 1 column 2"},
        {{"--workspace-root", "/w", "--sandbox-policy", "", "--", "true"},
         "invalid sandbox policy JSON: EOF while parsing a value at line 1 column 0"},
        {{"--workspace-root", "/w", "--sandbox-policy", R"(["read-only",true,false])", "--", "true"},
         "invalid sandbox policy JSON: invalid length 2, expected 1 element in sequence"},
    };
    // ASSERT stops at the first case that unexpectedly parses; both messages name the case by its
    // joined arguments.
    for (const auto& c : cases) {
        auto parsed = parse_cli(c.args);
        ASSERT_FALSE(parsed.has_value()) << fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_EQ(parsed.error(), c.expected) << fmt::format("{}", fmt::join(c.args, " "));
    }
}

// Options may come in any order; everything after the first `--` is the command verbatim, later
// `--` included.
TEST(ParseCli, AcceptedCommandLines) {
    auto parsed = parse_cli({"--timeout-ms", "+7", "--set", "A=1", "--workspace-root", "rel/root", "--set", "B=",
                             "--network", "enabled", "--set", "A=b=c", "--print-profile", "--", "cmd", "--", "-x"});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The leading '+' in "+7" is accepted.
    EXPECT_EQ(parsed->options.timeout_ms, 7u);
    EXPECT_EQ(parsed->options.workspace_root, "rel/root");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // A --set value splits at its first '=' only, and an empty value is allowed; a repeated key
    // drops its earlier entry and is appended at the end, so A=1, B=, A=b=c leaves B first and A
    // with "b=c".
    EXPECT_EQ(parsed->options.env_overrides, (Pairs{{"B", ""}, {"A", "b=c"}}));
    EXPECT_TRUE(parsed->options.network);
    EXPECT_FALSE(parsed->options.sandbox_policy.has_value());
    EXPECT_TRUE(parsed->print_profile);
    EXPECT_EQ(parsed->command, (Args{"cmd", "--", "-x"}));

    // The smallest accepted line shows the defaults: no timeout, network off, no profile printing,
    // no overrides.
    auto minimal = parse_cli({"--workspace-root", "/w", "--", "true"});
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal->options.timeout_ms, std::nullopt);
    EXPECT_FALSE(minimal->options.network);
    EXPECT_FALSE(minimal->print_profile);
    EXPECT_TRUE(minimal->options.env_overrides.empty());

    // A value is the next argument whatever it looks like.
    auto odd = parse_cli({"--workspace-root", "--set", "--set", "--network=x", "--network", "deny", "--", "true"});
    ASSERT_TRUE(odd.has_value()) << odd.error();
    // "--set" after --workspace-root is taken as the root itself, and "--network=x" after --set
    // splits into key "--network" and value "x".
    EXPECT_EQ(odd->options.workspace_root, "--set");
    EXPECT_EQ(odd->options.env_overrides, (Pairs{{"--network", "x"}}));
    // The one real --network flag here says deny, so network stays off.
    EXPECT_FALSE(odd->options.network);

    auto repeated = parse_cli({"--workspace-root", "/w", "--set", "A=1", "--set", "B=2", "--set", "A=3", "--", "x"});
    ASSERT_TRUE(repeated.has_value());
    // A=1, B=2, A=3 leaves A after B, holding the last value.
    EXPECT_EQ(repeated->options.env_overrides, (Pairs{{"B", "2"}, {"A", "3"}}));

    auto policy = parse_cli({"--workspace-root", "/w", "--sandbox-policy", R"({"type":"read-only"})", "--", "x"});
    ASSERT_TRUE(policy.has_value());
    // A policy naming only its type gets false for its one other field.
    EXPECT_EQ(policy->options.sandbox_policy, (P{P::ReadOnly{false}}));
}

// Both ends of std::uint64_t are accepted; zero stays an explicit timeout of 0, distinct from the
// nullopt of an absent flag.
TEST(ParseCli, TimeoutKeepsItsFullRange) {
    auto parsed = parse_cli({"--workspace-root", "/w", "--timeout-ms", "18446744073709551615", "--", "true"});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->options.timeout_ms, std::numeric_limits<std::uint64_t>::max());
    auto zero = parse_cli({"--workspace-root", "/w", "--timeout-ms", "0", "--", "true"});
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->options.timeout_ms, 0u);
}

// Accepts an optional single '+' followed by decimal digits only: no sign '-' even on zero, no
// whitespace, no exponent or hex prefix, while leading zeros are fine.
TEST(ParseTimeoutMs, Reasons) {
    struct Case {
        std::string_view text;
        std::expected<std::uint64_t, std::string> expected;
    } cases[] = {
        {"0", 0u},
        {"+7", 7u},
        {"007", 7u},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"+18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"", std::unexpected("cannot parse integer from empty string")},
        {"+", std::unexpected("invalid digit found in string")},
        {"-", std::unexpected("invalid digit found in string")},
        {"-1", std::unexpected("invalid digit found in string")},
        {"-0", std::unexpected("invalid digit found in string")},
        {"++1", std::unexpected("invalid digit found in string")},
        {" 1", std::unexpected("invalid digit found in string")},
        {"1 ", std::unexpected("invalid digit found in string")},
        {"1e3", std::unexpected("invalid digit found in string")},
        {"0x10", std::unexpected("invalid digit found in string")},
        {"18446744073709551616", std::unexpected("number too large to fit in target type")},
        {"99999999999999999999999", std::unexpected("number too large to fit in target type")},
        // Faults are named in the order in which they stand.
        {"99999999999999999999x", std::unexpected("number too large to fit in target type")},
        {"9x9999999999999999999999", std::unexpected("invalid digit found in string")},
    };
    // std::expected compares both the value and the error text in one check.
    for (const auto& c : cases) EXPECT_EQ(parse_timeout_ms(c.text), c.expected) << c.text;
}

TEST_F(PolicyFiles, PolicyFromFile) {
    // Written with line breaks so the position in a JSON error can be checked against real lines.
    const std::string good = write("good.json", "{\n  \"type\": \"workspace-write\",\n  \"network_access\": true\n}\n");
    auto parsed = parse_cli({"--workspace-root", "/w", "--sandbox-policy-file", good, "--", "true"});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // network_access true fills the second field; the fields the file leaves out take their empty
    // or false values.
    EXPECT_EQ(parsed->options.sandbox_policy, (P{P::WorkspaceWrite{{}, true, false, false}}));

    const std::string bad_json = write("bad.json", "{\n  \"type\": \"x\"\n}");
    auto refused = parse_cli({"--workspace-root", "/w", "--sandbox-policy-file", bad_json, "--", "true"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "invalid sandbox policy JSON: unknown variant `x`, expected one of `danger-full-access`, `read-only`, "
              "`external-sandbox`, `workspace-write` at line 2 column 13");

    // The 0xe9 byte is not valid UTF-8 on its own, so the file is refused as unreadable, before
    // any JSON parsing.
    const std::string not_utf8 = write("latin1.json", "{\"type\":\"read-only\",\"x\":\"\xe9\"}");
    auto unreadable = parse_cli({"--workspace-root", "/w", "--sandbox-policy-file", not_utf8, "--", "true"});
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(),
              fmt::format("cannot read --sandbox-policy-file {}: stream did not contain valid UTF-8", not_utf8));

    // The file is read before the conflict with --network is looked at.
    auto conflict = parse_cli({"--workspace-root", "/w", "--sandbox-policy-file", good, "--network", "deny", "--", "x"});
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error(), NETWORK_CONFLICT);
}

// A policy file is read up to its bound and no further, whatever kind of
// file it is: a pipe or a device has no size to look at first.
TEST_F(PolicyFiles, ReadUpToTheBound) {
    // The doubled braces survive this first format as a literal {} placeholder, filled with the
    // path later through fmt::runtime.
    const std::string too_large = fmt::format(
        "cannot read --sandbox-policy-file {{}}: the file holds more than {} bytes, the most a policy file may hold",
        MAX_POLICY_FILE_BYTES);
    const std::string policy = R"({"type":"read-only"})";
    // Pads with trailing spaces, which the JSON parser ignores, to reach an exact byte count; size
    // must be at least the length of policy.
    auto padded = [&](std::size_t size) { return policy + std::string(size - policy.size(), ' '); };

    // Exactly MAX_POLICY_FILE_BYTES bytes is still accepted; one byte more is refused below.
    const std::string at_bound = write("at-bound.json", padded(MAX_POLICY_FILE_BYTES));
    auto accepted = parse_cli({"--workspace-root", "/w", "--sandbox-policy-file", at_bound, "--", "true"});
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(accepted->options.sandbox_policy, (P{P::ReadOnly{false}}));

    const std::string past_bound = write("past-bound.json", padded(MAX_POLICY_FILE_BYTES + 1));
    auto refused = parse_cli({"--workspace-root", "/w", "--sandbox-policy-file", past_bound, "--", "true"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format(fmt::runtime(too_large), past_bound));

    // Through a pipe, as a shell's <(...) hands one over: a policy in small
    // pieces is read whole, and a stream that goes on past the bound is
    // refused once the bound is passed (the writer sends one byte more and
    // closes, so it never blocks on a reader that has stopped).
    struct PipeCase {
        std::string name;
        std::string contents;
        bool accepted;
    } pipe_cases[] = {
        {"policy_in_pieces", padded(200000), true},
        {"stream_past_the_bound", std::string(MAX_POLICY_FILE_BYTES + 1, '\0'), false},
    };
    for (const PipeCase& c : pipe_cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Writes in pieces of at most 4096 bytes and gives up on the first failed or empty write;
        // closing the write end lets the reader see end of file.
        std::thread writer([&, fd = fds[1]] {
            for (std::size_t at = 0; at < c.contents.size();) {
                const std::size_t piece = std::min<std::size_t>(4096, c.contents.size() - at);
                const ssize_t n = ::write(fd, c.contents.data() + at, piece);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        // /dev/fd/N names the pipe's read end as a path, so parse_cli opens it like any other
        // policy file and cannot learn its size in advance.
        const std::string path = fmt::format("/dev/fd/{}", fds[0]);
        auto parsed = parse_cli({"--workspace-root", "/w", "--sandbox-policy-file", path, "--", "true"});
        ::close(fds[0]);
        writer.join();
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        // The message is checked only for a refusal; an unexpected outcome is already reported by
        // the check above.
        if (!c.accepted && !parsed) {
            EXPECT_EQ(parsed.error(), fmt::format(fmt::runtime(too_large), path)) << c.name;
        }
    }
}

// A relative policy path is resolved against the process's current directory, not against
// --workspace-root.
TEST_F(PolicyFiles, RelativePolicyFileUsesTheCurrentDirectory) {
    write("p.json", R"({"type":"danger-full-access"})");
    const auto previous = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    auto parsed = parse_cli({"--workspace-root", "/w", "--sandbox-policy-file", "p.json", "--", "true"});
    // The old directory is restored before any ASSERT can leave the test early, so later tests and
    // TearDown see the usual working directory.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->options.sandbox_policy, (P{P::DangerFullAccess{}}));
}

// The count includes argv[0], which is left out of the result, while the error numbers arguments
// by their argv position: "\xff" is argv[5].
TEST(CollectArguments, RefusesInvalidUtf8AndNamesTheArgument) {
    // The two-byte UTF-8 sequence for é is valid and passes through unchanged.
    const char* good[] = {"qv-sandbox-exec", "--workspace-root", "/caf\xc3\xa9", "--", "true"};
    auto args = collect_arguments(5, good);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, (Args{"--workspace-root", "/caf\xc3\xa9", "--", "true"}));

    const char* bad[] = {"qv-sandbox-exec", "--workspace-root", "/w", "--", "echo", "\xff"};
    auto refused = collect_arguments(6, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "invalid-arguments: argument 5 is not valid UTF-8");
}

TEST(FailureLine, LineBreaksBecomeBlanksOtherControlsAreEscaped) {
    struct Case {
        std::string name;
        std::string message;
        std::string line;
    } cases[] = {
        {"plain", "workspace root /w is not accessible", "workspace root /w is not accessible"},
        {"line_breaks", "a\r\nb\nc", "a  b c"},
        {"c0_and_del", std::string("\0\x01\t\x1b[2J\x7f", 8), "\\u0000\\u0001\\u0009\\u001b[2J\\u007f"},
        {"c1_controls", "\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009b\\u009f"},
        // Other characters stay as they are, a backslash and U+00A0 included.
        {"printable", "caf\xc3\xa9 \xc2\xa0 \\u001b `x`", "caf\xc3\xa9 \xc2\xa0 \\u001b `x`"},
        {"lone_lead_byte_at_the_end", "x\xc2", "x\xc2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_line(c.message), "QV_SANDBOX_UNAVAILABLE:" + c.line + "\n") << c.name;
    }
}

// The output gives the program and working directory, then a profile section only when an argv
// element "-p" is followed by a value, then every argv element on its own line; an element holding
// line breaks spans several lines, and the environment pairs never appear.
TEST(PrintOutput, Layout) {
    struct Case {
        std::string name;
        SandboxExecPlan plan;
        std::string expected;
    } cases[] = {
        {"profile and parameters",
         {"/usr/bin/sandbox-exec",
          {"-p", "(version 1)\n(deny default)", "-DWRITABLE_ROOT_0=/w", "--", "ls", "-l"},
          "/w",
          {{"PATH", "/bin"}}},
         "QV_SANDBOX_EXEC_PROGRAM /usr/bin/sandbox-exec\n"
         "QV_SANDBOX_EXEC_CWD /w\n"
         "QV_SANDBOX_EXEC_PROFILE_BEGIN\n"
         "(version 1)\n(deny default)\n"
         "QV_SANDBOX_EXEC_PROFILE_END\n"
         "QV_SANDBOX_EXEC_ARGV_BEGIN\n"
         "-p\n(version 1)\n(deny default)\n-DWRITABLE_ROOT_0=/w\n--\nls\n-l\n"
         "QV_SANDBOX_EXEC_ARGV_END\n"},
        {"no -p at all",
         {"/usr/bin/sandbox-exec", {"--", "true"}, "/w", {}},
         "QV_SANDBOX_EXEC_PROGRAM /usr/bin/sandbox-exec\nQV_SANDBOX_EXEC_CWD /w\n"
         "QV_SANDBOX_EXEC_ARGV_BEGIN\n--\ntrue\nQV_SANDBOX_EXEC_ARGV_END\n"},
        {"-p as the last element",
         {"/usr/bin/sandbox-exec", {"--", "echo", "-p"}, "/w", {}},
         "QV_SANDBOX_EXEC_PROGRAM /usr/bin/sandbox-exec\nQV_SANDBOX_EXEC_CWD /w\n"
         "QV_SANDBOX_EXEC_ARGV_BEGIN\n--\necho\n-p\nQV_SANDBOX_EXEC_ARGV_END\n"},
        {"only the first -p counts",
         {"/usr/bin/sandbox-exec", {"-p", "A", "--", "x", "-p", "B"}, "/w", {}},
         "QV_SANDBOX_EXEC_PROGRAM /usr/bin/sandbox-exec\nQV_SANDBOX_EXEC_CWD /w\n"
         "QV_SANDBOX_EXEC_PROFILE_BEGIN\nA\nQV_SANDBOX_EXEC_PROFILE_END\n"
         "QV_SANDBOX_EXEC_ARGV_BEGIN\n-p\nA\n--\nx\n-p\nB\nQV_SANDBOX_EXEC_ARGV_END\n"},
        {"working directory shown lossily",
         {"/usr/bin/sandbox-exec", {"--", "x"}, "/w/\xff", {}},
         "QV_SANDBOX_EXEC_PROGRAM /usr/bin/sandbox-exec\nQV_SANDBOX_EXEC_CWD /w/\xEF\xBF\xBD\n"
         "QV_SANDBOX_EXEC_ARGV_BEGIN\n--\nx\nQV_SANDBOX_EXEC_ARGV_END\n"},
    };
    // Each case names itself so a failing layout can be told apart.
    for (const auto& c : cases) EXPECT_EQ(render_print_output(c.plan), c.expected) << c.name;
}

}  // namespace
}  // namespace qv::launcher
