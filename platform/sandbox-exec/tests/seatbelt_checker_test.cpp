#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "seatbelt_checker/seatbelt_checker.hpp"

namespace {

using qv::platform::SbplNode;
using qv::platform::SeatbeltParam;

// Test names and failure messages show a case by its name.
template <class Case>
    requires requires(const Case& c) { c.name; }
// Applies to any case type with a name member. Each case struct also has a non-template friend
// PrintTo, which overload resolution prefers over this template.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const std::string BASE = "(version 1)\n(deny default)\n";

struct ProfileCase {
    const char* name;
    std::string profile;
    std::vector<SeatbeltParam> params;
    std::string error;  // empty: the profile is accepted
    friend void PrintTo(const ProfileCase& c, std::ostream* out) { *out << c.name; }
};

class CheckProfile : public testing::TestWithParam<ProfileCase> {};

// A refused case must match the whole message text, line numbers included, not just the fact of
// failure.
TEST_P(CheckProfile, AcceptsOrRefusesWithReason) {
    const ProfileCase& c = GetParam();
    auto result = qv::platform::check_seatbelt_profile(c.profile, c.params);
    if (c.error.empty()) {
        // If an accepted case is refused, the streamed error message shows why.
        EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error);
    }
}

// Accepted cases come first, then refusals, each built so that exactly one check fails first. The
// two RegexClosedEarly cases show that an unescaped quote inside a bracket class ends the regex
// literal. In the first, what remains leaves an unterminated string. In the second, what remains
// parses as further forms, and the profile is refused only because the truncated regex ^/a[ does
// not compile.
const ProfileCase PROFILE_CASES[] = {
    {"Minimal", BASE, {}, ""},
    {"LeadingCommentAndBlankLines", "; header\n\n  (version 1)\n; why\n(deny default)\n", {}, ""},
    {"WriteSectionWithParams",
     BASE +
         "(allow file-write*\n(require-all (subpath (param \"WRITABLE_ROOT_0\")) "
         "(require-not (literal (param \"WRITABLE_ROOT_0_EXCLUDED_0\"))) "
         "(require-not (subpath (param \"WRITABLE_ROOT_0_EXCLUDED_0\"))) "
         "(require-not (regex #\"^/ws/\\.git(/.*)?$\")) )\n)\n"
         "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_0\")) (vnode-type DIRECTORY)))\n",
     {{"WRITABLE_ROOT_0", "/ws"}, {"WRITABLE_ROOT_0_EXCLUDED_0", "/ws/.git"}},
     ""},
    {"ParamUsedTwiceDefinedOnce",
     BASE + "(allow file-read* (subpath (param \"R\")))\n(deny file-write* (literal (param \"R\")))\n",
     {{"R", "/r"}},
     ""},
    {"EscapedQuoteInsideStringAndRegex",
     BASE + "(allow file-read* (literal \"/a\\\"b\") (regex #\"^/a\\\"b$\"))\n", {}, ""},
    {"RegexEndingInEscapedBackslash", BASE + "(deny file-read* (regex #\"^/a/\\\\$\"))\n", {}, ""},
    {"ParenthesesInsideStringsAndComments", BASE + "; (((\n(allow file-read* (literal \")(\"))\n", {}, ""},
    {"NetworkRules",
     BASE +
         "(allow network-outbound (remote ip \"localhost:8080\"))\n"
         "(allow network-bind (local unix-socket (subpath (param \"UNIX_SOCKET_PATH_0\"))))\n"
         "(allow ipc-posix-shm-read-data ipc-posix-shm-write-create (ipc-posix-name-regex "
         "#\"^/__KMP_REGISTERED_LIB_[0-9]+$\"))\n",
     {{"UNIX_SOCKET_PATH_0", "/tmp/s.sock"}},
     ""},
    {"DenyDefaultLaterInProfile", "(version 1)\n(allow process-exec)\n(deny default)\n", {}, ""},

    {"Empty", "", {}, "profile has no forms"},
    {"OnlyComments", "; nothing\n   \n", {}, "profile has no forms"},
    {"NulByte", BASE + std::string("(allow file-read*)\0", 19), {}, "profile contains a NUL byte at line 3"},
    {"ExtraCloser", BASE + "(allow file-read*))\n", {}, "unbalanced ')' at line 3"},
    {"UnclosedForm", BASE + "(allow file-read*\n(literal \"/x\")\n", {}, "unbalanced '(' opened at line 3"},
    {"UnterminatedString", BASE + "(allow file-read* (literal \"/x))\n", {},
     "unterminated string starting at line 3"},
    {"StringEndingInBackslash", BASE + "(allow file-read* (literal \"/x\\", {},
     "unterminated string starting at line 3"},
    {"UnterminatedRegex", BASE + "(deny file-read* (regex #\"^/x))\n", {},
     "unterminated regex literal starting at line 3"},
    {"SymbolAtTopLevel", BASE + "allow\n", {}, "token `allow` outside a form at line 3"},
    {"StringAtTopLevel", BASE + "(allow file-read*) \"/x\"\n", {}, "token `\"/x\"` outside a form at line 3"},
    // What a quote inside a bracket class does when it is not escaped.
    {"RegexClosedEarly", BASE + "(deny file-read* (regex #\"^/a[\"]$\"))\n", {},
     "unterminated string starting at line 3"},
    {"RegexClosedEarlyWithInjectedRule",
     BASE + "(deny file-read* (regex #\"^/a[\")) (allow file-read* (subpath \"/\")) (r #\"]$\")\n", {},
     "regex #\"^/a[\" at line 3 does not compile: Invalid regular expression"},
    {"FirstFormNotVersion", "(deny default)\n(version 1)\n", {}, "first form is not (version 1) (line 1)"},
    {"WrongVersion", "(version 2)\n(deny default)\n", {}, "first form is not (version 1) (line 1)"},
    {"VersionAsString", "(version \"1\")\n(deny default)\n", {}, "first form is not (version 1) (line 1)"},
    {"NoDenyDefault", "(version 1)\n(allow default)\n", {}, "(deny default) is missing"},
    {"DenyDefaultOnlyNested", "(version 1)\n(allow file-read* (deny default))\n", {}, "(deny default) is missing"},
    {"BadRegex", BASE + "(deny file-read* (regex #\"^/a(b$\"))\n", {},
     "regex #\"^/a(b$\" at line 3 does not compile: Unmatched ( or \\("},
    {"BadRegexClass", BASE + "\n(deny file-read* (regex #\"^/a[b$\"))\n", {},
     "regex #\"^/a[b$\" at line 4 does not compile: Unmatched [, [^, [:, [., or [="},
    {"UndefinedParam", BASE + "(allow file-read* (subpath (param \"READABLE_ROOT_0\")))\n", {},
     "parameter READABLE_ROOT_0 is used but not defined"},
    {"UnusedDefinition", BASE, {{"WRITABLE_ROOT_0", "/ws"}}, "parameter WRITABLE_ROOT_0 is defined but never used"},
    {"DefinedTwice", BASE + "(allow file-read* (subpath (param \"R\")))\n", {{"R", "/a"}, {"R", "/b"}},
     "parameter R is defined twice"},
    {"ParamWithoutName", BASE + "(allow file-read* (subpath (param)))\n", {},
     "malformed param form at line 3: expected (param \"NAME\")"},
    {"ParamWithSymbolName", BASE + "(allow file-read* (subpath (param R)))\n", {{"R", "/a"}},
     "malformed param form at line 3: expected (param \"NAME\")"},
    {"ParamWithTwoNames", BASE + "(allow file-read* (subpath (param \"R\" \"S\")))\n", {{"R", "/a"}},
     "malformed param form at line 3: expected (param \"NAME\")"},
};

// The case name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Profiles, CheckProfile, testing::ValuesIn(PROFILE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseSbpl, KeepsStructureLinesAndResolvesStringEscapesOnly) {
    auto forms = qv::platform::parse_sbpl("(version 1)\n; c\n(allow x\n  (literal \"a\\\"b\") (regex #\"\\.\\\"\"))");
    ASSERT_TRUE(forms.has_value()) << forms.error().message();
    ASSERT_EQ(forms->size(), 2u);
    const SbplNode& allow = (*forms)[1];
    EXPECT_EQ(allow.line, 3u);
    // The four children are allow, x, the literal list and the regex list.
    ASSERT_EQ(allow.children.size(), 4u);
    EXPECT_EQ(allow.children[1].kind, SbplNode::Kind::Symbol);
    EXPECT_EQ(allow.children[1].text, "x");
    const SbplNode& literal = allow.children[2].children[1];
    EXPECT_EQ(literal.kind, SbplNode::Kind::String);
    EXPECT_EQ(literal.text, "a\"b");
    EXPECT_EQ(literal.line, 4u);
    const SbplNode& regex = allow.children[3].children[1];
    EXPECT_EQ(regex.kind, SbplNode::Kind::Regex);
    EXPECT_EQ(regex.text, "\\.\\\"");
}

// The expected profile, params and command are compared only when error is empty.
struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    std::string profile;
    std::vector<SeatbeltParam> params;
    std::vector<std::string> command;
    friend void PrintTo(const ArgsCase& c, std::ostream* out) { *out << c.name; }
};

class ParseArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgs, SplitsOrRefuses) {
    const ArgsCase& c = GetParam();
    auto result = qv::platform::parse_sandbox_exec_args(c.args);
    if (!c.error.empty()) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error);
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->profile, c.profile);
    EXPECT_EQ(result->params, c.params);
    EXPECT_EQ(result->command, c.command);
}

// These cases cover "--" being consumed only once, the command starting at the first non-option
// word, values split at the first '=', and each missing-value and duplicate refusal.
const ArgsCase ARGS_CASES[] = {
    {"LauncherShape",
     {"-p", "P", "-DA=/a", "-DB=x=y", "--", "ls", "-l"},
     "",
     "P",
     {{"A", "/a"}, {"B", "x=y"}},
     {"ls", "-l"}},
    {"SeparateDefinitionAndEmptyValue", {"-D", "A=", "-p", "P", "true"}, "", "P", {{"A", ""}}, {"true"}},
    {"CommandMayLookLikeOptions", {"-p", "P", "--", "--", "-DX=1", "-p"}, "", "P", {}, {"--", "-DX=1", "-p"}},
    {"CommandStartsAtFirstWord", {"-p", "P", "sh", "-c", "exit 3"}, "", "P", {}, {"sh", "-c", "exit 3"}},
    {"NoProfile", {"-DA=1", "--", "true"}, "no profile given: -p PROFILE is required", "", {}, {}},
    {"ProfileTwice", {"-p", "P", "-p", "Q", "--", "true"}, "-p given more than once", "", {}, {}},
    {"ProfileMissingValue", {"-p"}, "missing profile after -p", "", {}, {}},
    {"DefinitionMissingValue", {"-p", "P", "-D"}, "missing definition after -D", "", {}, {}},
    {"DefinitionWithoutEquals", {"-p", "P", "-DNAME", "--", "true"}, "malformed definition `NAME`: expected NAME=VALUE",
     "", {}, {}},
    {"DefinitionWithEmptyName", {"-p", "P", "-D=/x", "--", "true"}, "malformed definition `=/x`: expected NAME=VALUE",
     "", {}, {}},
    {"UnknownOption", {"-p", "P", "-f", "file", "--", "true"}, "unknown option `-f`", "", {}, {}},
    {"NoCommandAfterSeparator", {"-p", "P", "--"}, "no command given", "", {}, {}},
    {"NoCommandAtAll", {"-p", "P"}, "no command given", "", {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Args, ParseArgs, testing::ValuesIn(ARGS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The executable itself: what the launcher's child turns into.
struct RunResult {
    pid_t pid = -1;
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// Reads until end of file or an error, retrying any read interrupted by a signal.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Both pipes are close-on-exec, so the child's dup2 copies on descriptors 1 and 2 survive exec
// while the originals do not. The parent closes its write ends so its reads see end of file once
// the child exits.
RunResult run_standin(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    // QV_SANDBOX_EXEC_STANDIN serves as both argv[0] and the path passed to execv.
    std::vector<std::string> words{QV_SANDBOX_EXEC_STANDIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(99);
    }
    ::close(out[1]);
    ::close(err[1]);
    RunResult result;
    result.pid = pid;
    // stderr is drained before stdout, so a command run here must write less to stdout than a pipe
    // holds. Otherwise it would block while stderr is still being read.
    result.err = read_all(err[0]);
    result.out = read_all(out[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // Retries waitpid until it is no longer interrupted by a signal, so the child is always
    // reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal is mapped to 128 plus the signal number, as a shell reports it: SIGKILL,
    // which is 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

struct StandinCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    friend void PrintTo(const StandinCase& c, std::ostream* out) { *out << c.name; }
};

class Standin : public testing::TestWithParam<StandinCase> {};

TEST_P(Standin, ChecksThenRunsTheCommandInPlace) {
    const StandinCase& c = GetParam();
    RunResult r = run_standin(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

const StandinCase STANDIN_CASES[] = {
    {"ExitStatusPassesThrough", {"-p", BASE, "--", "/bin/sh", "-c", "exit 3"}, 3, "", ""},
    {"CommandFoundOnPath", {"-p", BASE, "--", "echo", "hi"}, 0, "hi\n", ""},
    {"SignalPassesThrough", {"-p", BASE, "--", "/bin/sh", "-c", "kill -KILL $$"}, 137, "", ""},
    {"ParamsReachTheCheck",
     {"-p", BASE + "(allow file-read* (subpath (param \"R\")))", "-DR=/r", "--", "/bin/true"},
     0,
     "",
     ""},
    {"RefusedProfile", {"-p", "(version 1)\n(allow default)\n", "--", "/bin/true"}, 71, "",
     "sandbox-exec: (deny default) is missing\n"},
    {"RefusedArguments", {"-p", BASE}, 71, "", "sandbox-exec: no command given\n"},
    {"UnusedDefinition", {"-p", BASE, "-DX=1", "--", "/bin/true"}, 71, "",
     "sandbox-exec: parameter X is defined but never used\n"},
    {"MessageStaysOnOneLine", {"-p", BASE + "(r #\"a\nb(\")", "--", "/bin/true"}, 71, "",
     "sandbox-exec: regex #\"a b(\" at line 3 does not compile: Unmatched ( or \\(\n"},
    {"MissingCommand", {"-p", BASE, "--", "/nonexistent/cmd"}, 127, "",
     "sandbox-exec: /nonexistent/cmd: No such file or directory (os error 2)\n"},
    {"CommandNotExecutable", {"-p", BASE, "--", "/etc/passwd"}, 126, "",
     "sandbox-exec: /etc/passwd: Permission denied (os error 13)\n"},
};

INSTANTIATE_TEST_SUITE_P(Executable, Standin, testing::ValuesIn(STANDIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Standin, CommandKeepsTheStandinsProcess) {
    RunResult r = run_standin({"-p", BASE, "--", "/bin/sh", "-c", "echo $$"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(r.pid) + "\n");
}

}  // namespace
