// Whole print-mode outputs compared with committed golden files. Fixtures live
// under a fresh directory in /var/tmp whose name is replaced by @ROOT@ (and its
// regex-escaped form by @ROOT_RE@) before comparing, so the files do not
// depend on the machine. QV_UPDATE_GOLDEN=1 rewrites the files instead.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "protocol/protocol.hpp"
#include "qv_sandbox_exec/failure.hpp"
#include "qv_sandbox_exec/plan_builder.hpp"
#include "qv_sandbox_exec/print.hpp"
#include "sandboxing/seatbelt_glob.hpp"

#if __has_include("seatbelt_checker/seatbelt_checker.hpp")
#include "seatbelt_checker/seatbelt_checker.hpp"
#define QV_HAVE_SEATBELT_CHECKER 1
#endif

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;

const fs::path GOLDEN_DIR = QV_LAUNCHER_GOLDEN_DIR;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class PrintGolden : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/var/tmp/qv-golden-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = fs::canonical(pattern).string();
        // The default policy makes TMPDIR writable; keep the machine's out of the output.
        if (const char* tmpdir = std::getenv("TMPDIR")) saved_tmpdir_ = tmpdir;
        ::unsetenv("TMPDIR");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    }

    std::string at(std::string_view rel) const { return root_ + "/" + std::string(rel); }
    void mkdir(std::string_view rel) const { fs::create_directories(at(rel)); }
    void write(std::string_view rel, std::string_view content) const {
        fs::create_directories(fs::path(at(rel)).parent_path());
        std::ofstream(at(rel)) << content;
    }
    void symlink(std::string_view target, std::string_view rel) const { fs::create_symlink(target, at(rel)); }

    // The print output of a plan, or the failure line when it cannot be built.
    std::string output(std::string_view workspace, std::optional<std::string> policy_json = std::nullopt,
                       bool network = false) const {
        CliOptions options;
        options.workspace_root = at(workspace);
        options.network = network;
        if (policy_json) {
            auto policy = protocol::sandbox_policy_from_json(replace_all(*policy_json, "@ROOT@", root_));
            if (!policy) {
                ADD_FAILURE() << policy.error();
                return {};
            }
            options.sandbox_policy = std::move(*policy);
        }
        auto plan = build_sandbox_exec_plan_with_env(options, {"/bin/echo", "hello"}, {"PATH=/usr/bin:/bin"});
        if (!plan) return failure_line(plan.error());
#ifdef QV_HAVE_SEATBELT_CHECKER
        auto checked = qv::platform::check_sandbox_exec_args(plan->args);
        EXPECT_TRUE(checked.has_value()) << checked.error().full_chain();
#endif
        return render_print_output(*plan);
    }

    void expect_golden(std::string_view name, const std::string& actual) const {
        std::string normalized = replace_all(actual, sandboxing::escape_regex_literal(root_), "@ROOT_RE@");
        normalized = replace_all(std::move(normalized), root_, "@ROOT@");
        const fs::path file = GOLDEN_DIR / (std::string(name) + ".txt");
        if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
            fs::create_directories(GOLDEN_DIR);
            std::ofstream(file, std::ios::binary) << normalized;
            return;
        }
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in.good()) << "missing golden file " << file << " (run with QV_UPDATE_GOLDEN=1)";
        std::stringstream expected;
        expected << in.rdbuf();
        EXPECT_EQ(normalized, expected.str()) << "golden file " << file;
    }

    std::string root_;
    std::optional<std::string> saved_tmpdir_;
};

TEST_F(PrintGolden, DefaultPolicy) {
    mkdir("ws");
    expect_golden("default_policy", output("ws"));
}

TEST_F(PrintGolden, DefaultPolicyWithNetwork) {
    mkdir("ws");
    expect_golden("default_policy_network", output("ws", std::nullopt, true));
}

TEST_F(PrintGolden, ReadOnly) {
    mkdir("ws");
    expect_golden("read_only", output("ws", R"({"type":"read-only"})"));
}

TEST_F(PrintGolden, DangerFullAccess) {
    mkdir("ws");
    expect_golden("danger_full_access", output("ws", R"({"type":"danger-full-access"})"));
}

TEST_F(PrintGolden, ExternalSandbox) {
    mkdir("ws");
    expect_golden("external_sandbox", output("ws", R"({"type":"external-sandbox"})"));
    expect_golden("external_sandbox_network",
                  output("ws", R"({"type":"external-sandbox","network_access":"enabled"})"));
}

TEST_F(PrintGolden, GitdirPointerWorkspace) {
    // The git directory lives inside the workspace: it is excluded from the
    // writable root, and the directories leading to it may not be unlinked.
    mkdir("ws/vcs/store.git");
    write("ws/.git", "gitdir: vcs/store.git\n");
    expect_golden("gitdir_pointer", output("ws"));
}

TEST_F(PrintGolden, GitdirPointerOutsideTheWorkspace) {
    // A linked work tree: the pointer target lies outside every writable root,
    // so nothing beyond the workspace's own .git needs excluding.
    mkdir("main/.git/worktrees/wt");
    mkdir("wt/src");
    write("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
    expect_golden("gitdir_pointer_linked_worktree", output("wt"));
}

TEST_F(PrintGolden, GitSymlinkToDirectory) {
    mkdir("gitreal");
    mkdir("ws");
    symlink(at("gitreal"), "ws/.git");
    expect_golden("git_symlink", output("ws"));
}

TEST_F(PrintGolden, WritableRootUnderTopLevelSymlink) {
    std::error_code error;
    if (!fs::is_symlink("/bin", error)) GTEST_SKIP() << "/bin is not a symbolic link here";
    mkdir("ws");
    expect_golden("top_level_symlink_root",
                  output("ws", R"({"type":"workspace-write","writable_roots":["/bin/qv-golden-missing"],)"
                               R"("exclude_slash_tmp":true,"exclude_tmpdir_env_var":true})"));
}

TEST_F(PrintGolden, WritableRootWithSymlinkedComponentIsRefused) {
    mkdir("ws");
    mkdir("real/sub");
    symlink(at("real"), "link");
    expect_golden("symlinked_component_refusal",
                  output("ws", R"({"type":"workspace-write","writable_roots":["@ROOT@/link/sub"]})"));
}

}  // namespace
}  // namespace qv::launcher
