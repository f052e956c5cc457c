// execpolicy-eval, the test tool, as a policy author would run it. It looks
// the builtins up in the interpreter's registry and calls nothing of the
// builtins' module itself, so it also shows that the whole-archive link keeps
// their registration.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/scratch_dir.hpp"

namespace {

struct ToolRun {
    std::string out;
    int status = -1;
};

ToolRun run_shell(const std::string& command) {
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// `arguments` and the redirections as a shell reads them.
ToolRun run_command_line(const std::string& arguments) { return run_shell(std::string(EXECPOLICY_EVAL) + " " + arguments); }

ToolRun run_tool(const std::string& file) { return run_command_line("'" + file + "' 2>&1"); }

// The tool on `file` with its output piped to `reader`; the status is the
// tool's own.
ToolRun run_piped(const std::string& file, const std::string& reader) {
    return run_shell("bash -c '\"$0\" \"$1\" | " + reader + " >/dev/null; exit \"${PIPESTATUS[0]}\"' '" EXECPOLICY_EVAL "' '" +
                     file + "'");
}

class EvalTool : public testing::Test {
protected:
    qv::test_support::ScratchDir dir_{testing::TempDir(), "execpolicy-eval"};
};

TEST_F(EvalTool, PrintsEverythingDeclared) {
    const std::string file = dir_.write("policy.star",
                                        "host_executable('git', ['/usr/bin//git', '/usr/bin/git'])\n"
                                        "prefix_rule(\n"
                                        "    pattern = [['hg', 'git'], ['st', 'status']],\n"
                                        "    decision = 'prompt',\n"
                                        "    match = ['git st -v'],\n"
                                        "    not_match = [['git', 'log']],\n"
                                        ")\n"
                                        "network_rule(' Example.COM.:443 ', 'https_connect', 'deny', justification = 'no')\n"
                                        "host_executable('a', [])\n");
    const ToolRun run = run_tool(file);
    EXPECT_EQ(run.status, 0);
    const std::string rule_hg = R"({"pattern":{"first":"hg","rest":0},"decision":"prompt","justification":null})";
    const std::string rule_git = R"({"pattern":{"first":"git","rest":0},"decision":"prompt","justification":null})";
    EXPECT_EQ(run.out,
              R"({"ok":true,"rules_by_program":{"git":[)" + rule_git + R"(],"hg":[)" + rule_hg +
                  R"(]},"network_rules":[{"host":"example.com","protocol":"https","decision":"forbidden","justification":"no"}],)"
                  R"("host_executables":{"a":[],"git":["/usr/bin/git"]},)"
                  R"("pending_example_validations":[{"rules":[)" + rule_hg + "," + rule_git +
                  R"(],"match_examples":[0],"not_match_examples":[1],)"
                  R"("location":{"path":0,"range":{"start":{"line":2,"column":1},"end":{"line":7,"column":2}}}}],)"
                  R"("rests":[[{"Alts":["st","status"]}]],"examples":[["git","st","-v"],["git","log"]],"paths":[")" +
                  file + "\"]}\n");
}

// The rules of one call share their rest: it is written once and named by
// its index, in call order, so the output grows with what the file declares
// and not with alternatives times rest.
TEST_F(EvalTool, WritesASharedRestOnce) {
    std::string names;
    for (int i = 0; i < 300; ++i) names += "'" + std::to_string(i) + "',";
    const std::string file = dir_.write("shared.star", "a = [" + names + "]\nprefix_rule([a, a])\n"
                                                      "prefix_rule(['x', a], match = [a])\nprefix_rule([a])\n"
                                                      "prefix_rule(['y'])\n");
    const ToolRun run = run_tool(file);
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 200);
    // 900 rules of some 80 bytes, listed twice; with the rest written out per
    // rule it would be over 2 MB.
    EXPECT_LT(run.out.size(), 200'000u);
    const auto out = nlohmann::json::parse(run.out);
    const auto& rests = out.at("rests");
    ASSERT_EQ(rests.size(), 3u);
    ASSERT_EQ(rests[0].size(), 1u);
    EXPECT_EQ(rests[0][0].at("Alts").size(), 300u);
    EXPECT_EQ(rests[0][0].at("Alts")[299], "299");
    EXPECT_EQ(rests[1], rests[0]);
    EXPECT_EQ(rests[2], nlohmann::json::array());

    const auto& by_program = out.at("rules_by_program");
    EXPECT_EQ(by_program.size(), 302u);
    const auto rest_indices = [](const nlohmann::json& rules) {
        std::vector<int> indices;
        for (const auto& rule : rules) indices.push_back(rule.at("pattern").at("rest"));
        return indices;
    };
    EXPECT_EQ(rest_indices(by_program.at("7")), (std::vector<int>{0, 2}));
    EXPECT_EQ(rest_indices(by_program.at("x")), (std::vector<int>{1}));
    const auto& pending = out.at("pending_example_validations");
    ASSERT_EQ(pending.size(), 4u);
    EXPECT_EQ(rest_indices(pending[0].at("rules")), std::vector<int>(300, 0));
    EXPECT_EQ(out.at("examples").at(pending[1].at("match_examples")[0].get<int>()).size(), 300u);
    EXPECT_EQ(rest_indices(pending[2].at("rules")), std::vector<int>(300, 2));
    // Every one-token pattern has the one empty rest.
    EXPECT_EQ(rest_indices(pending[3].at("rules")), std::vector<int>{2});
}

// A shared example text is written once, as is the file's path, however many
// calls use them: the output grows with what the file declares, not with how
// often it reuses a value or how long its path is.
TEST_F(EvalTool, WritesASharedExampleAndThePathOnce) {
    std::string words;
    for (int i = 0; i < 2000; ++i) words += "a ";
    std::string calls = "M = ['" + words + "']\np = prefix_rule\n";
    for (int i = 0; i < 200; ++i) calls += "p([''], match = M, not_match = M)\n";
    std::string deep;
    for (int i = 0; i < 5; ++i) deep += std::string(200, 'd') + "/";
    const std::string file = dir_.write(deep + "shared.star", calls);
    const ToolRun run = run_tool(file);
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 200);
    EXPECT_LT(run.out.size(), 100'000u);
    const auto out = nlohmann::json::parse(run.out);
    EXPECT_EQ(out.at("paths"), nlohmann::json::array({file}));
    ASSERT_EQ(out.at("examples").size(), 1u);
    EXPECT_EQ(out.at("examples")[0].size(), 2000u);
    const auto& pending = out.at("pending_example_validations");
    ASSERT_EQ(pending.size(), 200u);
    for (const auto& validation : pending) {
        EXPECT_EQ(validation.at("match_examples"), nlohmann::json::array({0}));
        EXPECT_EQ(validation.at("not_match_examples"), nlohmann::json::array({0}));
        EXPECT_EQ(validation.at("location").at("path"), 0);
    }
}

TEST_F(EvalTool, PrintsTheErrorAsThePolicyAuthorSeesIt) {
    struct Case {
        const char* name;
        const char* source;
        const char* error;  // after "FILE:"
    };
    const Case cases[] = {
        {"policy_error", "prefix_rule(['git'])\nprefix_rule(['git'], match = ['git \"oops'])\n",
         "2:1: invalid example: example string has invalid shell syntax"},
        {"binding_error", "host_executable('git')\n",
         "1:1: missing required parameter `paths` in call to `host_executable`"},
        {"refused_syntax", "def f():\n  pass\n", "1:1: `def` is not supported in policy files"},
        {"value_too_deep", "x = []\nx = [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[x]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n",
         "2:5: value nested more than 64 levels deep"},
        // Old Mac line ends: the comment must not swallow the forbidden rule.
        {"lone_cr", "prefix_rule([\"git\"]) # allow git\rprefix_rule([\"rm\"], decision=\"forbidden\")\r",
         "1:33: carriage return without a line feed: lines must end in LF or CRLF"},
    };
    for (const Case& c : cases) {
        const std::string file = dir_.write(std::string(c.name) + ".star", c.source);
        const ToolRun run = run_tool(file);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, std::string(R"({"ok":false,"error":"starlark error: )") + file + ":" + c.error + "\"}\n")
            << c.name;
    }
}

TEST_F(EvalTool, RefusesAnOversizeFileWithItsRealSize) {
    const std::string file = dir_.write("big.star", std::string((1 << 20) + 1000, '#'));
    const ToolRun run = run_tool(file);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, R"({"ok":false,"error":"starlark error: )" + file +
                           R"(: source is 1049576 bytes long, more than the 1048576 accepted"})" "\n");
}

// Past the limit the rest is not read: an endless input (a device, a pipe
// that never closes) is refused as soon as the limit is passed, and only a
// file whose size is known is refused with it.
TEST_F(EvalTool, EndlessInputIsRefusedAtTheLimit) {
    const std::string refused = R"(: source is more than the 1048576 bytes accepted"})" "\n";
    // A guard against a tool that never ends: the run is killed after 10 s.
    const ToolRun zero = run_shell("timeout -s KILL 10 '" EXECPOLICY_EVAL "' /dev/zero 2>&1");
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.out, R"({"ok":false,"error":"starlark error: /dev/zero)" + refused);

    const ToolRun piped = run_shell("head -c 3000000 /dev/zero | '" EXECPOLICY_EVAL "' /dev/stdin 2>&1");
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, R"({"ok":false,"error":"starlark error: /dev/stdin)" + refused);
}

// Output that cannot be written is no success, or a caller would read a
// truncated or empty line as the whole answer.
TEST_F(EvalTool, FailsWhenItsOutputCannotBeWritten) {
    const std::string file = dir_.write("policy.star", "prefix_rule(['git'])\n");
    EXPECT_EQ(run_command_line("'" + file + "' >/dev/full").status, 1);
    EXPECT_EQ(run_command_line("'" + file + "' >/dev/null").status, 0);

    // A reader that leaves early: some 1.6 MB of output, far more than a pipe
    // holds, so the tool is still writing when the pipe closes.
    std::string calls;
    for (int i = 0; i < 10000; ++i) calls += "prefix_rule(['x'])\n";
    const std::string large = dir_.write("large.star", calls);
    EXPECT_EQ(run_piped(large, "head -c 10").status, 1);
    EXPECT_EQ(run_piped(large, "tail -c 10").status, 0);
}

// Like the launcher and the proxy harness, it names the system's reason.
TEST_F(EvalTool, NamesTheReasonAFileCannotBeRead) {
    const std::string missing = dir_.path() + "/missing.star";
    EXPECT_EQ(run_tool(missing).out,
              R"({"ok":false,"error":"cannot read )" + missing + R"x(: No such file or directory (os error 2)"})x" "\n");
    const ToolRun directory = run_tool(dir_.path());
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.out,
              R"({"ok":false,"error":"cannot read )" + dir_.path() + R"x(: Is a directory (os error 21)"})x" "\n");
}

// The usage goes to standard output with status 0 when asked for, and to
// standard error with status 2 after a wrong command line.
TEST(EvalToolCommandLine, HelpIsAnsweredOnStandardOutput) {
    const ToolRun help = run_command_line("--help 2>/dev/null");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: execpolicy-eval [--] FILE\n")) << help.out;

    const ToolRun wrong = run_command_line("a b 2>/dev/null");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    const ToolRun wrong_stderr = run_command_line("2>&1 >/dev/null");
    EXPECT_EQ(wrong_stderr.status, 2);
    EXPECT_EQ(wrong_stderr.out, "execpolicy-eval: no FILE given\nusage: execpolicy-eval [--] FILE\n");
}

// An argument that begins with - is an option, and the tool knows none but
// --help: any other is a wrong command line, not a file to read. After --
// every argument is a file name.
TEST_F(EvalTool, UnknownOptionsAreUsageErrorsAndDoubleDashEndsOptions) {
    dir_.write("-dash.star", "prefix_rule(['git'])\n");
    dir_.write("--help", "prefix_rule(['hg'])\n");
    dir_.write("policy.star", "prefix_rule(['x'])\n");
    const std::string usage = "usage: execpolicy-eval [--] FILE\n";
    struct Case {
        const char* name;
        const char* arguments;
        int status;
        std::string err;  // standard error
        std::string out;  // how standard output begins
    };
    const Case cases[] = {
        {"unknown_long_option", "--bogus", 2, "execpolicy-eval: unknown option --bogus\n" + usage, ""},
        {"unknown_option_before_a_file", "-x -- -dash.star", 2, "execpolicy-eval: unknown option -x\n" + usage, ""},
        {"unknown_option_after_a_file", "policy.star --bogus", 2, "execpolicy-eval: unknown option --bogus\n" + usage,
         ""},
        {"dash_file_without_double_dash", "-dash.star", 2, "execpolicy-eval: unknown option -dash.star\n" + usage, ""},
        {"dash_file_after_double_dash", "-- -dash.star", 0, "", R"({"ok":true,"rules_by_program":{"git":)"},
        {"help_file_after_double_dash", "-- --help", 0, "", R"({"ok":true,"rules_by_program":{"hg":)"},
        {"help_before_a_file", "--help -dash.star", 2, "execpolicy-eval: --help takes no other argument\n" + usage, ""},
        {"help_after_a_file", "policy.star --help", 2, "execpolicy-eval: --help takes no other argument\n" + usage,
         ""},
        {"help_before_an_unknown_option", "--help -x", 2,
         "execpolicy-eval: --help takes no other argument\n" + usage, ""},
        {"double_dash_alone", "--", 2, "execpolicy-eval: no FILE given\n" + usage, ""},
        {"two_files", "policy.star -- -dash.star", 2, "execpolicy-eval: more than one FILE given\n" + usage, ""},
        {"two_files_after_double_dash", "-- -dash.star --bogus", 2,
         "execpolicy-eval: more than one FILE given\n" + usage, ""},
        {"lone_dash_is_a_file", "-", 1, "", R"({"ok":false,"error":"cannot read -: No such file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in_dir = "cd '" + dir_.path() + "' && '" EXECPOLICY_EVAL "' " + c.arguments;
        const ToolRun out = run_shell(in_dir + " 2>/dev/null");
        const ToolRun err = run_shell(in_dir + " 2>&1 >/dev/null");
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(err.out, c.err);
        if (c.out.empty()) {
            EXPECT_EQ(out.out, "");
        } else {
            EXPECT_TRUE(out.out.starts_with(c.out)) << out.out.substr(0, 200);
        }
    }
}

}  // namespace
