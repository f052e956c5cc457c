// Runs the real launcher binary and checks its failure line, output and status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "standin_namespace.hpp"

namespace {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;  // exit code, or 128 + signal
};

// Starts the launcher with `args`, reads both streams to their end and reaps
// it; a launcher still running after 30 seconds is killed.
Outcome run_launcher(const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the launcher. dup2 gives the child descriptors 1 and 2
    // without the flag, so only those survive execv.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        std::vector<char*> argv;
        std::string program = QV_SANDBOX_EXEC_BINARY;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    Outcome outcome;
    // The 30-second budget covers reading both streams; reaping afterwards waits without a limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both pipes are polled together, so a launcher that fills one stream cannot stall while the
    // test waits on the other.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_streams = 2;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline passes, the launcher is killed and reading stops; whatever was read so
        // far stays in the outcome.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // An EINTR from poll goes round again; any other poll error ends reading.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A closed stream has fd -1, which poll ignores, and a stream with no event is left
            // for the next round.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Zero bytes means end of file, and any read error other than EINTR also closes the
            // stream, so the loop always ends.
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    // Retried on EINTR, so the status is never read from an interrupted wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal death becomes 128 plus the signal, so a launcher killed by SIGKILL shows 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// Matches the launcher's line only for messages without control characters or line breaks; cases
// that need escapes spell the escaped form out.
std::string failure(std::string_view message) { return fmt::format("QV_SANDBOX_UNAVAILABLE:{}\n", message); }

// The launcher fails with exactly this line on stderr, nothing on stdout, status 250.
void expect_failure_line(const std::vector<std::string>& args, const std::string& message) {
    const Outcome outcome = run_launcher(args);
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(outcome.err, failure(message)) << shown;
    EXPECT_EQ(outcome.out, "") << shown;
    // 250 is the status that every failure line must come with.
    EXPECT_EQ(outcome.status, 250) << shown;
}

TEST(LauncherBinary, CommandLineRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "invalid-arguments: missing `--` separator before the command"},
        {{"--workspace-root", "/w"}, "invalid-arguments: missing `--` separator before the command"},
        {{"--workspace-root", "/w", "--"}, "invalid-arguments: missing command after `--`"},
        {{"--", "ls"}, "invalid-arguments: missing required flag --workspace-root <dir>"},
        {{"--help", "--", "ls"}, "invalid-arguments: unknown argument `--help`"},
        {{"--workspace-root", "/w", "--set", "--", "--", "true"}, "invalid-arguments: missing value for --set"},
        {{"--workspace-root", "/w", "--network", "yes", "--network", "deny", "--", "true"},
         "invalid-arguments: --network only supports [\"deny\", \"enabled\"], got `yes`"},
        {{"--workspace-root", "/w", "--timeout-ms", "-1", "--", "true"},
         "invalid-arguments: invalid value for --timeout-ms: `-1` (invalid digit found in string)"},
        {{"--workspace-root", "/w", "--set", "=x", "--", "true"},
         "invalid-arguments: invalid value for --set: `=x` (empty key)"},
        {{"--workspace-root", "/w", "--print-profile", "--print-profile", "--", "true"},
         "invalid-arguments: duplicate flag --print-profile"},
        {{"--workspace-root", "/w", "--sandbox-policy", "{}", "--sandbox-policy-file", "/x", "--", "true"},
         "invalid-arguments: --sandbox-policy and --sandbox-policy-file are mutually exclusive"},
        {{"--workspace-root", "/w", "--sandbox-policy-file", "/nonexistent-qv/p.json", "--network", "deny", "--",
          "true"},
         "invalid-arguments: cannot read --sandbox-policy-file /nonexistent-qv/p.json: No such file or directory "
         "(os error 2)"},
        {{"--workspace-root", "/nonexistent", "--sandbox-policy", "{}", "--", "true"},
         "invalid-arguments: invalid sandbox policy JSON: missing field `type` at line 1 column 2"},
        // Line breaks in a message never split the failure line.
        {{"--workspace-root", "/w", "--sandbox-policy", "{\r\n\"type\":\"x\"}", "--", "true"},
         "invalid-arguments: invalid sandbox policy JSON: unknown variant `x`, expected one of "
         "`danger-full-access`, `read-only`, `external-sandbox`, `workspace-write` at line 2 column 10"},
        {{"--bad\nname", "--", "true"}, "invalid-arguments: unknown argument `--bad name`"},
        // Arguments that are not UTF-8 stop the launcher before parsing.
        {{"--workspace-root", "/w", "--", "echo", "\xff"}, "invalid-arguments: argument 5 is not valid UTF-8"},
        {{"\xc3", "--"}, "invalid-arguments: argument 1 is not valid UTF-8"},
    };
    // For example, in `--set -- -- true` the first "--" ends the options, so --set has no value.
    // With `--network yes` before `--network deny`, the bad value is met before the repetition.
    // The policy file is read, and fails, before its conflict with --network is checked. "\xff" is
    // the fifth argument after the program name.
    for (const auto& c : cases) expect_failure_line(c.args, c.message);
}

// These messages come from building the plan after parse_cli succeeded, so no "invalid-arguments:"
// prefix is added. The second case shows that --print-profile does not skip the root check, and
// that its newline becomes a space.
TEST(LauncherBinary, FailuresAfterParsingHaveNoArgumentPrefix) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--workspace-root", "/nonexistent-qv", "--", "true"},
         "workspace root /nonexistent-qv is not accessible: No such file or directory (os error 2)"},
        {{"--workspace-root", "/nonexistent-qv\nsecond", "--print-profile", "--", "true"},
         "workspace root /nonexistent-qv second is not accessible: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) expect_failure_line(c.args, c.message);
}

// Text quoted from the policy or the command line reaches the terminal with
// its control characters escaped; the rest of the message is as it was.
TEST(LauncherBinary, QuotedControlCharactersAreEscaped) {
    // The policy variants that the JSON parser lists in its error.
    const std::string variants = "expected one of `danger-full-access`, `read-only`, `external-sandbox`, "
                                 "`workspace-write`";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--workspace-root", "/w", "--sandbox-policy", R"({"type":"read-only\u0000\u001b[2J"})", "--", "true"},
         "invalid-arguments: invalid sandbox policy JSON: unknown variant `read-only\\u0000\\u001b[2J`, " + variants +
             " at line 1 column 34"},
        {{"--bogus\x1b[2J", "--", "true"}, "invalid-arguments: unknown argument `--bogus\\u001b[2J`"},
        {{"--workspace-root", "/w", "--network", "a\tb\x7f\xc2\x9b\xc2\xa0", "--", "true"},
         "invalid-arguments: --network only supports [\"deny\", \"enabled\"], got `a\\u0009b\\u007f\\u009b\xc2\xa0`"},
        {{"--workspace-root", "/nonexistent-qv\x1b]0;title\x07", "--", "true"},
         "workspace root /nonexistent-qv\\u001b]0;title\\u0007 is not accessible: No such file or directory (os error "
         "2)"},
    };
    for (const auto& c : cases) expect_failure_line(c.args, c.message);
}

TEST(LauncherBinary, UnusablePoliciesAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // A writable root that no path can be is refused, not left out.
        {{"--workspace-root", "/", "--sandbox-policy",
          R"({"type":"workspace-write","writable_roots":["/tmp/data\u0000"]})", "--print-profile", "--", "true"},
         "invalid-arguments: invalid sandbox policy JSON: invalid value: string \"/tmp/data\\u{0}\", expected a "
         "`writable_roots` path without NUL bytes"},
        // A file that never ends is read up to the bound, not to the end of memory.
        {{"--workspace-root", "/", "--sandbox-policy-file", "/dev/zero", "--print-profile", "--", "true"},
         "invalid-arguments: cannot read --sandbox-policy-file /dev/zero: the file holds more than 1048576 bytes, "
         "the most a policy file may hold"},
    };
    // Both cases fail inside parse_cli before any plan is built, hence the invalid-arguments
    // prefix.
    for (const auto& c : cases) expect_failure_line(c.args, c.message);
}

TEST(LauncherBinary, RunModeNeedsSandboxExec) {
    struct stat info {};
    // Meaningful only where sandbox-exec is absent. The stat check then fails before any spawn, so
    // the time limit of 0 never comes into play.
    if (::stat("/usr/bin/sandbox-exec", &info) == 0) GTEST_SKIP() << "/usr/bin/sandbox-exec exists here";
    const Outcome outcome = run_launcher({"--workspace-root", "/", "--timeout-ms", "0", "--", "true"});
    EXPECT_EQ(outcome.err, failure("sandbox-exec-missing: /usr/bin/sandbox-exec not found"));
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 250);
}

TEST(LauncherBinary, PrintModeWritesTheInvocation) {
    char pattern[] = "/tmp/qv-print-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern then names the new directory.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The expected cwd is the realpath of the directory, since the launcher canonicalizes the
    // root. Passing pattern plus "/." checks that the trailing "/." is resolved away.
    char* real = ::realpath(pattern, nullptr);
    const std::string root = real;
    std::free(real);

    const Outcome outcome = run_launcher({"--workspace-root", std::string(pattern) + "/.", "--print-profile",
                                          "--timeout-ms", "0", "--", "echo", "a b"});
    ::rmdir(pattern);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    const std::string head = fmt::format(
        "QV_SANDBOX_EXEC_PROGRAM /usr/bin/sandbox-exec\nQV_SANDBOX_EXEC_CWD {}\nQV_SANDBOX_EXEC_PROFILE_BEGIN\n", root);
    ASSERT_TRUE(outcome.out.starts_with(head)) << outcome.out.substr(0, 300);
    EXPECT_TRUE(outcome.out.ends_with("\n--\necho\na b\nQV_SANDBOX_EXEC_ARGV_END\n"));

    // The profile stands once in its block and once as the argument after -p.
    const std::size_t end = outcome.out.find("\nQV_SANDBOX_EXEC_PROFILE_END\nQV_SANDBOX_EXEC_ARGV_BEGIN\n-p\n");
    ASSERT_NE(end, std::string::npos);
    const std::string profile = outcome.out.substr(head.size(), end - head.size());
    EXPECT_FALSE(profile.empty());
    const std::string argv_block = outcome.out.substr(end);
    EXPECT_NE(argv_block.find("-p\n" + profile + "\n"), std::string::npos);

    // Read as a user tells the arguments apart: the profile after -p takes
    // as many lines as its block, and each line after it is one argument.
    const auto lines_of = [](std::string_view text) {
        std::vector<std::string> lines;
        // Splits on '\n'. The text must end in a newline, and no empty line follows the last one
        // because the loop stops when start reaches the size.
        for (std::size_t start = 0, next; start < text.size(); start = next + 1) {
            next = text.find('\n', start);
            lines.emplace_back(text.substr(start, next - start));
        }
        return lines;
    };
    // Adding "\n" lets lines_of count every profile line, including the last one, which has no
    // newline of its own.
    const std::size_t profile_lines = lines_of(profile + "\n").size();
    const auto block = lines_of(argv_block.substr(argv_block.find("-p\n")));
    ASSERT_GT(block.size(), profile_lines + 1);
    // Skips "-p" and the profile's lines, leaving the -D parameters, the command and the end
    // marker.
    std::vector<std::string> after(block.begin() + 1 + static_cast<std::ptrdiff_t>(profile_lines), block.end());
    // At least the writable-root parameter plus the four closing lines.
    ASSERT_GE(after.size(), 5u);
    EXPECT_EQ(after.front(), fmt::format("-DWRITABLE_ROOT_0={}", root));
    const std::vector<std::string> command(after.end() - 4, after.end());
    // The end marker counts among the last four lines because argv_block runs to the end of the
    // output.
    EXPECT_EQ(command, (std::vector<std::string>{"--", "echo", "a b", "QV_SANDBOX_EXEC_ARGV_END"}));
    after.resize(after.size() - 4);
    // Everything between the first parameter and the command must be a -D parameter.
    for (const std::string& parameter : after) EXPECT_TRUE(parameter.starts_with("-D")) << parameter;
}

TEST(LauncherBinary, RunModeWithTheLargestTimeLimit) {
    namespace standin = qv::launcher::testing;
    // Skipped, with the reason given, whenever standin_namespace_unavailable_reason returns a
    // non-empty text.
    if (!standin::standin_namespace_unavailable_reason().empty()) {
        GTEST_SKIP() << standin::standin_namespace_unavailable_reason();
    }
    standin::TempDir dir;
    struct Case {
        std::vector<std::string> options;
        int status;
    } cases[] = {
        // The largest value is a limit that never passes, not an instant time-out.
        {{"--timeout-ms", "18446744073709551615"}, 3},
        {{"--timeout-ms", "+18446744073709551615"}, 3},
        {{}, 3},
    };
    // The largest limit, the same with a leading '+', and no limit at all must each return the
    // shell's exit status 3 rather than the time-out status.
    for (const auto& c : cases) {
        standin::Launch launch;
        launch.argv = {QV_SANDBOX_EXEC_BINARY, "--workspace-root", dir.path()};
        launch.argv.insert(launch.argv.end(), c.options.begin(), c.options.end());
        // The command sleeps briefly before exiting with 3, so the launcher has to wait with the
        // limit in force instead of seeing an immediate exit.
        for (const char* arg : {"--", "/bin/sh", "-c", "sleep 0.05; exit 3"}) launch.argv.emplace_back(arg);
        // Only PATH is passed, which is enough for the shell to find sleep.
        launch.env = {"PATH=/usr/bin:/bin"};
        const standin::Finished finished = standin::run(launch);
        EXPECT_EQ(finished.status, c.status) << fmt::format("{}", fmt::join(c.options, " "));
        // An empty stderr means no failure line was written.
        EXPECT_EQ(finished.err, "");
    }
}

}  // namespace
