// The workspace-write policy over real directories: a workspace whose `.git`
// is a directory, a `gitdir:` pointer file into another work tree's git
// directory, or a symbolic link to a directory elsewhere.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "permissions_test_fs.hpp"
#include "protocol/permissions.hpp"

namespace qv::protocol {
namespace {

using namespace permissions_testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Mode = FileSystemAccessMode;
using S = FileSystemSpecialPath;
namespace stdfs = std::filesystem;

// One on-disk git layout for the workspace at `w` under the scratch directory; `name` labels the
// instance in failure output and in the generated test names.
struct Variant {
    const char* name;
    // Lays out the scratch directory; returns the pointer target, if any.
    std::function<std::optional<std::string>(const ScratchDir&)> layout;
    // gtest calls this to print a parameter, so a failing case shows the layout's name instead of
    // the struct's raw bytes.
    friend void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }
};

// Each layout creates the workspace directory `w`. Only the pointer-file layout returns a target,
// and that target adds one more expected carve-out entry and one more read-only path in every
// test.
const Variant kVariants[] = {
    {"git directory",
     [](const ScratchDir& t) -> std::optional<std::string> {
         stdfs::create_directories(t / "w/.git");
         return std::nullopt;
     }},
    {"gitdir pointer file",
     [](const ScratchDir& t) -> std::optional<std::string> {
         stdfs::create_directories(t / "main/.git/worktrees/w");
         stdfs::create_directories(t / "w");
         // The pointer is relative to `w`, so `w/../main/.git/worktrees/w` resolves to the same
         // directory the lambda returns.
         std::ofstream(t / "w/.git") << "gitdir: ../main/.git/worktrees/w\n";
         return t / "main/.git/worktrees/w";
     }},
    {"git symlink",
     [](const ScratchDir& t) -> std::optional<std::string> {
         stdfs::create_directories(t / "store/git");
         stdfs::create_directories(t / "w");
         // `.git` is a directory symlink into `store/git`. The layout returns no target, so the
         // tests expect only the `w/.git` carve-out and nothing under `store`.
         stdfs::create_directory_symlink(t / "store/git", t / "w/.git");
         return std::nullopt;
     }},
};

// The third field expected in every WritableRoot, in this order.
const std::vector<std::string> kAllNames = {".git", ".agents", ".lumex"};

class WorkspaceOnDisk : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        // `target_` comes from the layout and stays empty for the plain directory and the symlink.
        target_ = GetParam().layout(scratch_);
        workspace_ = scratch_ / "w";
    }
    ScratchDir scratch_;
    ScopedTmpdir tmpdir_{std::nullopt};
    std::optional<std::string> target_;
    std::string workspace_;
};

TEST_P(WorkspaceOnDisk, EntriesCarveOutTheGitDirectory) {
    // Any log record written while the policy is built fails the test at the last check below.
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped_sink(sink);
    auto policy = FileSystemSandboxPolicy::workspace_write(abs_paths({workspace_}), true, true);

    // Expected order: the root read, then the working directory and the workspace writable, then
    // the three working-directory names read-only, then the pointer target, and the workspace's
    // own `.git` last.
    std::vector<FileSystemSandboxEntry> expected = {
        special_entry(S::root(), Mode::Read),
        special_entry(S::current_working_directory(), Mode::Write),
        path_entry(workspace_, Mode::Write),
        special_entry(S::current_working_directory(".git"), Mode::Read, true),
        special_entry(S::current_working_directory(".agents"), Mode::Read, true),
        special_entry(S::current_working_directory(".lumex"), Mode::Read, true),
    };
    // The pointer target comes before `.git` itself.
    if (target_) expected.push_back(path_entry(*target_, Mode::Read, true));
    expected.push_back(path_entry(workspace_ + "/.git", Mode::Read, true));
    EXPECT_THAT(policy.entries, ElementsAreArray(expected));
    EXPECT_TRUE(sink->records().empty());
}

TEST_P(WorkspaceOnDisk, WritableRootsFromTheWorkspace) {
    auto policy = FileSystemSandboxPolicy::workspace_write(abs_paths({workspace_}), true, true);
    const std::string w = workspace_;
    // With the workspace as the working directory, there is a single root whose read-only
    // sub-paths are the three metadata names under it.
    EXPECT_THAT(policy.get_writable_roots_with_cwd_impl(w, WritableRootPathResolution::TopLevelAlias),
                ElementsAre(WritableRoot{abs_path(w), abs_paths({w + "/.git", w + "/.agents", w + "/.lumex"}),
                                         kAllNames}));

    struct Case {
        std::string path;
        bool writable;
    };
    // Relative paths resolve against `w`. `.gitignore` stays writable, which shows `.git` is
    // matched as a whole path component and not as a text prefix. `elsewhere` lies outside every
    // writable root.
    std::vector<Case> cases = {
        {w + "/src/main.cpp", true},    {"src/main.cpp", true},          {w + "/.git/config", false},
        {".git/hooks/pre-commit", false}, {w + "/.agents/x", false},     {w + "/.gitignore", true},
        {scratch_.path() + "/elsewhere", false},
    };
    // The pointer target lies under `main`, outside the workspace, and must not be writable.
    if (target_) cases.push_back({*target_ + "/HEAD", false});
    for (const auto& c : cases) {
        // Labels each failure with the path that produced it.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(policy.can_write_path_with_cwd(c.path, w), c.writable);
    }
}

// From a working directory that holds the workspace, the workspace's own
// carve-outs (the pointer target included) are read-only sub-paths of the
// outer root, in entry order.
TEST_P(WorkspaceOnDisk, WritableRootsFromAnEnclosingDirectory) {
    auto policy = FileSystemSandboxPolicy::workspace_write(abs_paths({workspace_}), true, true);
    const std::string t = scratch_.path();
    const std::string w = workspace_;
    // The outer root `t` gets its own three names first, then the workspace's carve-outs in the
    // same order as the expected entries of the first test.
    std::vector<AbsolutePathBuf> outer = abs_paths({t + "/.git", t + "/.agents", t + "/.lumex"});
    if (target_) outer.push_back(abs_path(*target_));
    outer.push_back(abs_path(w + "/.git"));
    EXPECT_THAT(policy.get_writable_roots_with_cwd_impl(t, WritableRootPathResolution::TopLevelAlias),
                ElementsAre(WritableRoot{abs_path(t), outer, kAllNames},
                            WritableRoot{abs_path(w), abs_paths({w + "/.git"}), kAllNames}));
}

// A hand-made policy without carve-out entries: the writable-roots query adds
// the metadata paths it finds, pointer target first.
TEST_P(WorkspaceOnDisk, DefaultSubpathsWithoutCarveOutEntries) {
    // A Restricted policy built by hand from only two entries: the root read and the workspace
    // writable, with no read-only carve-outs.
    FileSystemSandboxPolicy policy{FileSystemSandboxKind::Restricted,
                                   {special_entry(S::root(), Mode::Read), path_entry(workspace_, Mode::Write)}};
    const std::string w = workspace_;
    std::vector<AbsolutePathBuf> read_only;
    if (target_) read_only.push_back(abs_path(*target_));
    read_only.push_back(abs_path(w + "/.git"));
    // The working directory is the scratch directory, yet the only root reported is the workspace,
    // with its `.git` (and any pointer target) found on disk.
    EXPECT_THAT(policy.get_writable_roots_with_cwd_impl(scratch_.path(), WritableRootPathResolution::TopLevelAlias),
                ElementsAre(WritableRoot{abs_path(w), read_only, kAllNames}));
    // The same vector is extended, so the expected order here is target, `.git`, then `.lumex`.
    read_only.push_back(abs_path(w + "/.lumex"));  // always listed for the working directory
    EXPECT_THAT(policy.get_writable_roots_with_cwd_impl(w, WritableRootPathResolution::Effective),
                ElementsAre(WritableRoot{abs_path(w), read_only, kAllNames}));
}

// Test names may hold only letters, digits and underscores. Each other character becomes `_`, so
// "gitdir pointer file" gives `gitdir_pointer_file`.
INSTANTIATE_TEST_SUITE_P(GitLayouts, WorkspaceOnDisk, ::testing::ValuesIn(kVariants),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // The cast keeps bytes above 127 from reaching `isalnum` as negative
                             // values, which it does not accept.
                             for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
}  // namespace qv::protocol
