/*
 * Unit tests for the plan builder: the environment filter, failure messages for unusable workspace
 * roots, canonicalisation of the root, and how the policy chooses the network rules and the
 * trailing browser denials in the profile. Plans are built with build_sandbox_exec_plan_with_env,
 * so each case passes its own parent environment instead of the process's. When the seatbelt
 * checker header is present, most built plans also go through it.
 */
#include "qv_sandbox_exec/plan_builder.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/scratch_dir.hpp"
#include "protocol/protocol.hpp"

#if __has_include("seatbelt_checker/seatbelt_checker.hpp")
#include "seatbelt_checker/seatbelt_checker.hpp"
// Switches expect_checker_accepts between a real check of the argument vector and a no-op.
#define QV_HAVE_SEATBELT_CHECKER 1
#endif

namespace qv::launcher {
namespace {

// Fixes the base class's location and prefix, so each test gets its own fresh directory under /tmp
// whose name starts with qv-plan.
class ScratchDir : public qv::test_support::ScratchDir {
public:
    ScratchDir() : qv::test_support::ScratchDir("/tmp", "qv-plan", Naming::AsCreated) {}
};

// Without the checker a plan passes unchecked, so these tests then assert only the builder's own
// output.
void expect_checker_accepts(const SandboxExecPlan& plan) {
#ifdef QV_HAVE_SEATBELT_CHECKER
    auto checked = qv::platform::check_sandbox_exec_args(plan.args);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when the check produced no value.
    EXPECT_TRUE(checked.has_value()) << checked.error().full_chain();
#else
    (void)plan;
#endif
}

// A policy that fails to parse records a failure and leaves sandbox_policy unset, so that case
// goes on with the default policy instead of aborting the loop.
CliOptions options_for(std::string root, std::optional<std::string> policy_json = std::nullopt,
                       bool network = false) {
    CliOptions options;
    options.workspace_root = std::move(root);
    options.network = network;
    if (policy_json) {
        auto policy = protocol::sandbox_policy_from_json(*policy_json);
        if (!policy) ADD_FAILURE() << *policy_json << ": " << policy.error();
        else options.sandbox_policy = std::move(*policy);
    }
    return options;
}

// Compares whole arguments, not substrings, so "-DWRITABLE_ROOT_0=/x" does not match an argument
// for "/x/y".
bool has_param(const SandboxExecPlan& plan, std::string_view arg) {
    return std::find(plan.args.begin(), plan.args.end(), arg) != plan.args.end();
}

// Plain names are kept only on an exact, case-sensitive match ("path" and "PATH2" fail). Any name
// beginning with "LC_" is kept, including the bare "LC_" but not "LC". The empty name is rejected.
TEST(EnvironmentFilter, PreservedNames) {
    struct Case {
        std::string name;
        bool preserved;
    };
    const Case cases[] = {
        {"PATH", true},    {"HOME", true},        {"LANG", true},     {"SHELL", true},  {"TMPDIR", true},
        {"LC_ALL", true},  {"LC_", true},         {"LC_CTYPE", true}, {"TERM", false},  {"LANGUAGE", false},
        {"path", false},   {"DYLD_PATH", false},  {"LC", false},      {"PATH2", false}, {"USER", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parent_env_key_is_preserved(c.name), c.preserved) << c.name;
}

TEST(EnvironmentFilter, ParentVariablesThenOverrides) {
    struct Case {
        std::string label;
        std::vector<std::string> parent;
        EnvList overrides;
        EnvList expected;
    };
    // Parent entries are raw NAME=VALUE strings split at the first '=', so "=PATH=x" has an empty
    // name and is skipped. Overrides skip the preserved-name list (FOO passes) but not the DYLD_
    // ban. They replace the parent's entry and are appended after the parent variables, in
    // override order.
    const Case cases[] = {
        {"only the preserved names pass",
         {"PATH=/bin", "LC_ALL=C", "LC_=x", "TERM=xterm", "DYLD_LIBRARY_PATH=/l", "LANGUAGE=en"},
         {},
         {{"PATH", "/bin"}, {"LC_ALL", "C"}, {"LC_", "x"}}},
        {"first occurrence wins", {"PATH=/a", "HOME=/h", "PATH=/b"}, {}, {{"PATH", "/a"}, {"HOME", "/h"}}},
        {"values keep further equals signs", {"LANG=a=b", "SHELL="}, {}, {{"LANG", "a=b"}, {"SHELL", ""}}},
        {"entries without a separator are skipped", {"PATH", "=PATH=x", "", "HOME=/h"}, {}, {{"HOME", "/h"}}},
        {"non-UTF-8 values and names are dropped",
         {"PATH=/bin\xff", "LC_\xff=x", "HOME=/h\xC3\xA9"},
         {},
         {{"HOME", "/h\xC3\xA9"}}},
        {"an override replaces and moves to the end",
         {"PATH=/bin", "HOME=/h"},
         {{"PATH", "/x"}, {"DYLD_INSERT_LIBRARIES", "/y"}, {"FOO", "1"}},
         {{"HOME", "/h"}, {"PATH", "/x"}, {"FOO", "1"}}},
        {"a dropped parent PATH stays absent without an override", {"PATH=\xff"}, {{"A", ""}}, {{"A", ""}}},
        {"DYLD_ overrides never arrive", {}, {{"DYLD_FOO", "1"}, {"DYLD_", "2"}}, {}},
    };
    // The label names the failing case, because the table has no other identifier.
    for (const Case& c : cases) EXPECT_EQ(filtered_environment_from(c.parent, c.overrides), c.expected) << c.label;
}

// The variables are unset before any assertion runs, so a failure cannot leave them behind for
// later tests.
TEST(EnvironmentFilter, ReadsTheProcessEnvironment) {
    ::setenv("LC_QVPLANTEST", "1", 1);
    ::setenv("QVPLANTEST_OTHER", "1", 1);
    const EnvList env = filtered_environment({{"FOO", "bar"}});
    ::unsetenv("LC_QVPLANTEST");
    ::unsetenv("QVPLANTEST_OTHER");
    // The LC_-prefixed name survives and the unpreserved one does not. The override comes last,
    // after every inherited variable.
    EXPECT_NE(std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"LC_QVPLANTEST", "1"}),
              env.end());
    for (const auto& [name, value] : env) EXPECT_NE(name, "QVPLANTEST_OTHER");
    EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"FOO", "bar"}));
}

// Messages carry the system error text and its number. The empty root yields two spaces because
// the path between them is empty.
TEST(PlanBuilder, Failures) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "ws");
    { std::FILE* f = std::fopen((dir / "file").c_str(), "w"); std::fclose(f); }
    struct Case {
        std::string root;
        std::vector<std::string> command;
        std::string message;
    };
    const Case cases[] = {
        {dir / "ws", {}, "missing command after `--`"},
        {dir / "missing", {"true"},
         "workspace root " + (dir / "missing") + " is not accessible: No such file or directory (os error 2)"},
        {dir / "file/sub", {"true"},
         "workspace root " + (dir / "file/sub") + " is not accessible: Not a directory (os error 20)"},
        {"", {"true"}, "workspace root  is not accessible: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        // An empty parent environment, so only the root and the command can cause the failure.
        auto plan = build_sandbox_exec_plan_with_env(options_for(c.root), c.command, {});
        ASSERT_FALSE(plan.has_value()) << c.root;
        EXPECT_EQ(plan.error(), c.message);
    }
}

// The expected path comes from std::filesystem::canonical, so the comparison still holds if /tmp
// itself is a symlink.
TEST(PlanBuilder, RelativeAndSymlinkedRootsBecomeCanonical) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "real/ws");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    const std::string canonical = std::filesystem::canonical(dir / "real/ws").string();

    auto through_link = build_sandbox_exec_plan_with_env(options_for(dir / "link/ws"), {"true"}, {});
    ASSERT_TRUE(through_link.has_value()) << through_link.error();
    EXPECT_EQ(through_link->cwd, canonical);
    // args[1] is the profile, printed on failure to show what the builder produced.
    EXPECT_TRUE(has_param(*through_link, "-DWRITABLE_ROOT_0=" + canonical)) << through_link->args[1];
    expect_checker_accepts(*through_link);

    // The process's working directory is changed and restored before any assertion, so an ASSERT
    // failure cannot leave later tests in the wrong directory.
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(dir / "real");
    // "./ws/../ws" resolves against dir/real to the same canonical directory as the symlinked
    // path.
    auto relative = build_sandbox_exec_plan_with_env(options_for("./ws/../ws"), {"true"}, {});
    std::filesystem::current_path(previous);
    ASSERT_TRUE(relative.has_value()) << relative.error();
    EXPECT_EQ(relative->cwd, canonical);
}

TEST(PlanBuilder, NetworkSwitchAndBrowserDenialsFollowThePolicy) {
    // Pins the size of the deny rules, so any change to them has to be acknowledged here as well.
    static_assert(BROWSER_PROCESS_EXEC_DENY_RULES.size() == 176);
    ScratchDir dir;
    struct Case {
        std::optional<std::string> policy;
        bool network_flag;
        bool network;
        bool browser_denials;
    };
    // Without a policy only the flag grants network. danger-full-access grants it and drops the
    // browser denials. external-sandbox never gets the denials and has network only with
    // "enabled", not "restricted". read-only and workspace-write follow network_access.
    const Case cases[] = {
        {std::nullopt, false, false, true},
        {std::nullopt, true, true, true},
        {R"({"type":"danger-full-access"})", false, true, false},
        {R"({"type":"read-only"})", false, false, true},
        {R"({"type":"read-only","network_access":true})", false, true, true},
        {R"({"type":"workspace-write"})", false, false, true},
        {R"({"type":"workspace-write","network_access":true})", false, true, true},
        {R"({"type":"external-sandbox"})", false, false, false},
        {R"({"type":"external-sandbox","network_access":"restricted"})", false, false, false},
        {R"({"type":"external-sandbox","network_access":"enabled"})", false, true, false},
    };
    for (const Case& c : cases) {
        const std::string label = c.policy.value_or("no policy") + (c.network_flag ? " --network enabled" : "");
        // The command contains "--" and "-Dx=y" to show they pass through as command words. The
        // parent's TERM shows the filter applied.
        auto plan = build_sandbox_exec_plan_with_env(options_for(dir.path(), c.policy, c.network_flag),
                                                     {"echo", "--", "-Dx=y"}, {"PATH=/bin", "TERM=x"});
        ASSERT_TRUE(plan.has_value()) << label << ": " << plan.error();
        EXPECT_EQ(plan->program, "/usr/bin/sandbox-exec");
        // At least six arguments: "-p", the profile, then the four-word tail checked below.
        ASSERT_GE(plan->args.size(), 6u);
        EXPECT_EQ(plan->args[0], "-p");
        const std::string& profile = plan->args[1];
        EXPECT_EQ(profile.find("(allow network-outbound)\n(allow network-inbound)\n") != std::string::npos,
                  c.network)
            << label;
        // The denials must sit at the very end of the profile, not merely appear in it.
        EXPECT_EQ(profile.ends_with(BROWSER_PROCESS_EXEC_DENY_RULES), c.browser_denials) << label;
        // The command follows the separator unchanged.
        const std::vector<std::string> tail(plan->args.end() - 4, plan->args.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"--", "echo", "--", "-Dx=y"})) << label;
        // Only PATH survives from the parent list, since TERM is not a preserved name.
        EXPECT_EQ(plan->env, (EnvList{{"PATH", "/bin"}})) << label;
        expect_checker_accepts(*plan);
    }
}

TEST(PlanBuilder, WorkspaceRootIsTheWorkingDirectoryNotAnExtraRoot) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "ws");
    std::filesystem::create_directories(dir / "other");
    // Both exclude flags keep /tmp and TMPDIR out of the writable roots, so the indexes checked
    // below depend only on the workspace and "other".
    const std::string policy =
        R"({"type":"workspace-write","writable_roots":[")" + (dir / "other") + R"("],"exclude_slash_tmp":true,"exclude_tmpdir_env_var":true})";
    auto plan = build_sandbox_exec_plan_with_env(options_for(dir / "ws", policy), {"true"}, {});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->cwd, dir / "ws");
    // The working directory entry resolves against the workspace root, then the listed root.
    EXPECT_TRUE(has_param(*plan, "-DWRITABLE_ROOT_0=" + (dir / "ws")));
    EXPECT_TRUE(has_param(*plan, "-DWRITABLE_ROOT_1=" + (dir / "other")));
    // The workspace must not appear a second time as a later indexed root.
    EXPECT_FALSE(has_param(*plan, "-DWRITABLE_ROOT_2=" + (dir / "ws")));
    expect_checker_accepts(*plan);
}

}  // namespace
}  // namespace qv::launcher
