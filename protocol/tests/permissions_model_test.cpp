/*
 * Checks the policy-building and path helpers that the access index rests on. Covered are the
 * conversion of each SandboxPolicy variant, the entry order workspace_write produces, and which
 * read-only subpaths a writable root gets, including .git pointer files and the error logged when
 * one is not followed. Also covered are when two FileSystemPaths name the same target, and
 * effective-path normalisation and deduplication. Each test installs a FakeFileSystem through
 * ScopedFileSystem before calling the code under test, since subpath and normalisation results
 * depend on what exists. Where log output matters it is captured with a scoped CapturingSink.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "permissions_test_fs.hpp"
#include "protocol/permissions.hpp"

namespace qv::protocol {
namespace {

using namespace permissions_testing;
using namespace ::testing;
using Mode = FileSystemAccessMode;
using S = FileSystemSpecialPath;

// The working-directory carve-outs every workspace policy carries, in the order .git, .agents,
// .lumex, each Read with true in the last argument.
std::vector<FileSystemSandboxEntry> cwd_carve_outs() {
    return {special_entry(S::current_working_directory(".git"), Mode::Read, true),
            special_entry(S::current_working_directory(".agents"), Mode::Read, true),
            special_entry(S::current_working_directory(".lumex"), Mode::Read, true)};
}

// Only the workspace variant yields carve-outs. Read-only yields a single Root Read entry, while
// danger and external keep no entries and differ only in kind.
TEST(FileSystemPolicyFrom, EachSandboxVariant) {
    struct Case {
        const char* name;
        SandboxPolicy policy;
        FileSystemSandboxKind kind;
        std::vector<FileSystemSandboxEntry> entries;
    };
    // With an empty filesystem /b has no metadata directories, so only the cwd carve-outs appear.
    FakeFileSystem fs;  // nothing under any root
    permissions_fs::ScopedFileSystem scoped(fs);
    std::vector<FileSystemSandboxEntry> workspace = {
        special_entry(S::root(), Mode::Read),
        special_entry(S::current_working_directory(), Mode::Write),
        path_entry("/b", Mode::Write),
    };
    for (auto& e : cwd_carve_outs()) workspace.push_back(e);
    // The workspace case has neither a /tmp nor a tmpdir entry, so its flags exclude both.
    const Case cases[] = {
        {"danger", {SandboxPolicy::DangerFullAccess{}}, FileSystemSandboxKind::Unrestricted, {}},
        {"read-only", {SandboxPolicy::ReadOnly{true}}, FileSystemSandboxKind::Restricted,
         {special_entry(S::root(), Mode::Read)}},
        {"external", {SandboxPolicy::ExternalSandbox{NetworkAccess::Enabled}}, FileSystemSandboxKind::ExternalSandbox, {}},
        {"workspace", {SandboxPolicy::WorkspaceWrite{abs_paths({"/b"}), true, true, true}},
         FileSystemSandboxKind::Restricted, workspace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto policy = FileSystemSandboxPolicy::from(c.policy);
        EXPECT_EQ(policy.kind, c.kind);
        EXPECT_THAT(policy.entries, ElementsAreArray(c.entries));
    }
}

TEST(WorkspaceWrite, SwitchesAndRootsWithoutMetadata) {
    FakeFileSystem fs;
    permissions_fs::ScopedFileSystem scoped(fs);
    std::vector<FileSystemSandboxEntry> all = {
        special_entry(S::root(), Mode::Read),
        special_entry(S::current_working_directory(), Mode::Write),
        special_entry(S::slash_tmp(), Mode::Write),
        special_entry(S::tmpdir(), Mode::Write),
    };
    for (auto& e : cwd_carve_outs()) all.push_back(e);
    EXPECT_THAT(FileSystemSandboxPolicy::workspace_write({}, false, false).entries, ElementsAreArray(all));

    // Excluding both temporary entries leaves five: Root, cwd and the three cwd carve-outs.
    auto none = FileSystemSandboxPolicy::workspace_write({}, true, true);
    EXPECT_EQ(none.kind, FileSystemSandboxKind::Restricted);
    EXPECT_EQ(none.entries.size(), 5u);
    // The first flag drops the tmpdir entry and the second the /tmp one, matching the parameter
    // order of the reference builder.
    EXPECT_THAT(FileSystemSandboxPolicy::workspace_write({}, true, false).entries,
                Contains(special_entry(S::slash_tmp(), Mode::Write)));
    EXPECT_THAT(FileSystemSandboxPolicy::workspace_write({}, true, false).entries,
                Not(Contains(special_entry(S::tmpdir(), Mode::Write))));
}

TEST(WorkspaceWrite, RootCarveOutsFollowTheWorkingDirectoryOnes) {
    auto fs = FakeFileSystem::macos_like();
    fs.dir("/w/.git").dir("/w/.agents").dir("/v");
    permissions_fs::ScopedFileSystem scoped(fs);

    // /v has no metadata directory, so only /w contributes root carve-outs, and they come after
    // the cwd ones.
    auto policy = FileSystemSandboxPolicy::workspace_write(abs_paths({"/w", "/v", "/w"}), true, true);
    std::vector<FileSystemSandboxEntry> expected = {
        special_entry(S::root(), Mode::Read),
        special_entry(S::current_working_directory(), Mode::Write),
        path_entry("/w", Mode::Write),
        path_entry("/v", Mode::Write),
        path_entry("/w", Mode::Write),  // repeated roots are all kept
    };
    for (auto& e : cwd_carve_outs()) expected.push_back(e);
    expected.push_back(path_entry("/w/.git", Mode::Read, true));  // once, although /w is listed twice
    expected.push_back(path_entry("/w/.agents", Mode::Read, true));
    EXPECT_THAT(policy.entries, ElementsAreArray(expected));
}

// What a `.git` entry of a writable root yields, with the log line that says
// why a pointer was not followed.
TEST(DefaultReadOnlySubpaths, GitPointerFiles) {
    struct Case {
        const char* name;
        std::function<void(FakeFileSystem&)> layout;
        std::vector<std::string> subpaths;
        std::optional<std::string> log;
    };
    // A resolved gitdir comes before /w/.git. A relative pointer is resolved against /w lexically,
    // so ../main/... becomes /main/... and a link inside it is not followed. Blanks around key,
    // colon and value are tolerated, but the key must be lowercase gitdir followed by a colon.
    // Each failed pointer keeps /w/.git and logs exactly one error. A dangling link yields
    // nothing, with no log.
    const Case cases[] = {
        {"directory", [](auto& fs) { fs.dir("/w/.git"); }, {"/w/.git"}, std::nullopt},
        {"worktree pointer",
         [](auto& fs) { fs.dir("/main/.git/worktrees/w").file("/w/.git", "gitdir: ../main/.git/worktrees/w\n"); },
         {"/main/.git/worktrees/w", "/w/.git"}, std::nullopt},
        {"absolute pointer with blanks",
         [](auto& fs) { fs.dir("/store/g").file("/w/.git", " \n gitdir :\t/store/g/./ \n"); },
         {"/store/g", "/w/.git"}, std::nullopt},
        {"pointer through a link kept lexical",
         [](auto& fs) { fs.dir("/real/g").link("/w/ln", "/real").file("/w/.git", "gitdir: ln/g"); },
         {"/w/ln/g", "/w/.git"}, std::nullopt},
        {"empty pointer", [](auto& fs) { fs.file("/w/.git", "gitdir:"); }, {"/w/.git"},
         "Expected /w/.git to contain a gitdir pointer, but it was empty."},
        {"no colon", [](auto& fs) { fs.file("/w/.git", "gitdir ../x"); }, {"/w/.git"},
         "Expected /w/.git to contain a gitdir pointer, but it did not match `gitdir: <path>`."},
        {"other key", [](auto& fs) { fs.dir("/x").file("/w/.git", "path: ../x"); }, {"/w/.git"},
         "Expected /w/.git to contain a gitdir pointer, but it did not match `gitdir: <path>`."},
        {"key in capitals", [](auto& fs) { fs.dir("/x").file("/w/.git", "GITDIR: ../x"); }, {"/w/.git"},
         "Expected /w/.git to contain a gitdir pointer, but it did not match `gitdir: <path>`."},
        {"missing target", [](auto& fs) { fs.file("/w/.git", "gitdir: ../missing"); }, {"/w/.git"},
         "Resolved gitdir path /missing does not exist."},
        {"unreadable", [](auto& fs) { fs.file("/w/.git", "gitdir: /x", false); }, {"/w/.git"},
         "Failed to read /w/.git for gitdir pointer: Permission denied (os error 13)"},
        {"not UTF-8", [](auto& fs) { fs.file("/w/.git", "gitdir: /\xff"); }, {"/w/.git"},
         "Failed to read /w/.git for gitdir pointer: stream did not contain valid UTF-8"},
        {"link to a directory", [](auto& fs) { fs.dir("/elsewhere/git").link("/w/.git", "/elsewhere/git"); },
         {"/w/.git"}, std::nullopt},
        {"dangling link", [](auto& fs) { fs.link("/w/.git", "/nowhere"); }, {}, std::nullopt},
        {"link to a pointer file",
         [](auto& fs) { fs.dir("/g").file("/files/pointer", "gitdir: /g").link("/w/.git", "/files/pointer"); },
         {"/g", "/w/.git"}, std::nullopt},
        {"pointer naming .git itself", [](auto& fs) { fs.file("/w/.git", "gitdir: .git"); }, {"/w/.git"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh filesystem per case, with /w present before the case layout runs.
        FakeFileSystem fs;
        fs.dir("/w");
        c.layout(fs);
        permissions_fs::ScopedFileSystem scoped(fs);
        auto sink = std::make_shared<log::CapturingSink>();
        log::ScopedSink scoped_sink(sink);

        std::vector<std::string> got;
        for (const auto& path : default_read_only_subpaths_for_writable_root(abs_path("/w"), false)) {
            got.push_back(path.as_path());
        }
        EXPECT_THAT(got, ElementsAreArray(c.subpaths));
        auto records = sink->records();
        // A failing case must log exactly one error-level record under the permissions target.
        if (c.log) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, *c.log);
            EXPECT_EQ(records[0].level, log::Level::Error);
            EXPECT_EQ(records[0].target, "lumex_protocol::permissions");
        } else {
            // The streamed message is evaluated only when the expectation fails, so records[0]
            // exists then.
            EXPECT_TRUE(records.empty()) << records[0].message;
        }
    }
}

// .agents and .lumex are listed only when they exist as directories, so the files /w/.lumex and
// /v/.agents are skipped. With the second argument true, .lumex is listed regardless, even under
// the missing /empty.
TEST(DefaultReadOnlySubpaths, AgentsAndLumex) {
    FakeFileSystem fs;
    fs.dir("/w/.agents").file("/w/.lumex", "").dir("/v/.lumex").file("/v/.agents", "");
    permissions_fs::ScopedFileSystem scoped(fs);
    auto as_text = [](const std::vector<AbsolutePathBuf>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.as_path());
        return out;
    };
    EXPECT_THAT(as_text(default_read_only_subpaths_for_writable_root(abs_path("/w"), false)),
                ElementsAre("/w/.agents"));
    EXPECT_THAT(as_text(default_read_only_subpaths_for_writable_root(abs_path("/w"), true)),
                ElementsAre("/w/.agents", "/w/.lumex"));
    EXPECT_THAT(as_text(default_read_only_subpaths_for_writable_root(abs_path("/v"), false)), ElementsAre("/v/.lumex"));
    EXPECT_THAT(as_text(default_read_only_subpaths_for_writable_root(abs_path("/empty"), false)), IsEmpty());
    EXPECT_THAT(as_text(default_read_only_subpaths_for_writable_root(abs_path("/empty"), true)),
                ElementsAre("/empty/.lumex"));
}

// Matching is literal. "/" equals the Root special and "/tmp" the slash-tmp special, but
// /private/tmp and paths below /tmp do not. The cwd and tmpdir specials never equal a plain path.
// A URI with a percent-escape is compared as given. Globs match only the same glob. Special
// subpaths compare by text, so ".git" and "./.git" differ.
TEST(FileSystemPathsShareTarget, Table) {
    struct Case {
        FileSystemPath a;
        FileSystemPath b;
        bool shares;
    };
    auto path = [](std::string_view p) { return FileSystemPath::path(abs_path(p)); };
    auto special = [](S s) { return FileSystemPath::special(std::move(s)); };
    const Case cases[] = {
        {path("/"), special(S::root()), true},
        {special(S::root()), path("/"), true},
        {path("/tmp"), special(S::slash_tmp()), true},
        {path("/private/tmp"), special(S::slash_tmp()), false},
        {path("/tmp/x"), special(S::slash_tmp()), false},
        {path("/w"), special(S::current_working_directory()), false},
        {path("/w"), special(S::tmpdir()), false},
        {path("/"), special(S::minimal()), false},
        {path("/a"), path("/a"), true},
        {path("/a"), path("/b"), false},
        {FileSystemPath::path(*PathUri::parse("file:///a%62")), path("/ab"), false},
        {FileSystemPath::glob("/a/*"), FileSystemPath::glob("/a/*"), true},
        {FileSystemPath::glob("/a"), path("/a"), false},
        {path("/a"), FileSystemPath::glob("/a"), false},
        {special(S::current_working_directory()), special(S::current_working_directory()), true},
        {special(S::current_working_directory(".git")), special(S::current_working_directory(".git")), true},
        {special(S::current_working_directory(".git")), special(S::current_working_directory()), false},
        {special(S::current_working_directory(".git")), special(S::current_working_directory("./.git")), false},
        {special(S::unknown("x", "a")), special(S::unknown("x", "a")), true},
        {special(S::unknown("x", "a")), special(S::unknown("x")), false},
        {special(S::unknown("x")), special(S::unknown("y")), false},
        {special(S::tmpdir()), special(S::tmpdir()), true},
        {special(S::tmpdir()), special(S::slash_tmp()), false},
        {special(S::minimal()), special(S::minimal()), true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(file_system_paths_share_target(cases[i].a, cases[i].b), cases[i].shares);
    }
}

// The deepest existing ancestor is canonicalised and the missing tail is appended unchanged. A
// link at depth two stays in place, while the top-level link /top is followed and /tmp becomes
// /private/tmp.
TEST(EffectivePaths, NormaliseTheDeepestExistingAncestor) {
    auto fs = FakeFileSystem::macos_like();
    fs.dir("/opt/data").link("/Users/me/link", "/opt/data").file("/opt/data/f", "").link("/top", "/opt/data");
    permissions_fs::ScopedFileSystem scoped(fs);
    struct Case {
        std::string path;
        std::string effective;
    };
    const Case cases[] = {
        {"/var/folders/x/new/file", "/private/var/folders/x/new/file"},
        {"/tmp", "/private/tmp"},
        {"/Users/me/link/f", "/Users/me/link/f"},  // a link at depth two stays
        {"/Users/me/link/new", "/Users/me/link/new"},
        {"/top/f", "/opt/data/f"},
        {"/nowhere/at/all", "/nowhere/at/all"},
        {"/tmp/~/x", "/private/tmp/~/x"},  // a "~" in the missing tail is a name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(normalize_effective_absolute_path(abs_path(c.path)).as_path(), c.effective);
    }

    // With no root in the fake filesystem no ancestor exists, and the path comes back as given.
    FakeFileSystem nothing;
    nothing.without_root();
    permissions_fs::ScopedFileSystem scoped_nothing(nothing);
    EXPECT_EQ(normalize_effective_absolute_path(abs_path("/a/b")).as_path(), "/a/b");
}

// With false, only exact repeats are removed and first occurrences kept. With true, each path is
// normalised first, so /tmp/a and /private/tmp/a collapse and /tmp becomes /private/tmp, while
// nested paths both stay.
TEST(EffectivePaths, Dedup) {
    auto fs = FakeFileSystem::macos_like();
    permissions_fs::ScopedFileSystem scoped(fs);
    auto text = [](const std::vector<AbsolutePathBuf>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.as_path());
        return out;
    };
    EXPECT_THAT(text(dedup_absolute_paths(abs_paths({"/a", "/b", "/a"}), false)), ElementsAre("/a", "/b"));
    EXPECT_THAT(text(dedup_absolute_paths(abs_paths({"/tmp/a", "/private/tmp/a", "/tmp"}), false)),
                ElementsAre("/tmp/a", "/private/tmp/a", "/tmp"));
    EXPECT_THAT(text(dedup_absolute_paths(abs_paths({"/tmp/a", "/private/tmp/a", "/tmp"}), true)),
                ElementsAre("/private/tmp/a", "/private/tmp"));
}

}  // namespace
}  // namespace qv::protocol
