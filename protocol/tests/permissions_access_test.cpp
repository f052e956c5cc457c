/*
 * Tests how a filesystem sandbox policy resolves access for a target path. Entries resolve to
 * locations, the most specific covering location decides, and at a single location None outranks
 * Write, which outranks Read. Table cases of AccessCase go through check, which asks both
 * resolve_access_with_cwd and can_write_path_with_cwd, so a Write answer can still be unwritable
 * under the metadata directory rule. ScopedTmpdir fixes the temporary directory setting for a
 * scope, because tmpdir entries depend on the environment. Further tests cover Windows working
 * directories, resolved entry lists, full disk write access, candidate path resolution and the
 * temporary directory list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "permissions_test_fs.hpp"
#include "protocol/permissions.hpp"

namespace qv::protocol {
namespace {

using namespace permissions_testing;
using Mode = FileSystemAccessMode;
using S = FileSystemSpecialPath;

// Builds a policy of the Restricted kind, the only kind whose entries take part in the answers, as
// the unrestricted test shows.
FileSystemSandboxPolicy restricted(std::vector<FileSystemSandboxEntry> entries) {
    return {FileSystemSandboxKind::Restricted, std::move(entries)};
}

struct AccessCase {
    // A label for the trace; rows that share a policy also share the label.
    const char* name;
    FileSystemSandboxPolicy policy;
    std::string cwd;
    std::string path;
    // The expected result of resolve_access_with_cwd.
    Mode access;
    // The expected result of can_write_path_with_cwd, which can be false even when access is
    // Write.
    bool writable;
};

void check(const AccessCase& c) {
    // The trace names both the row and the path, so a failing row can be told apart within its
    // table.
    SCOPED_TRACE(std::string(c.name) + ": " + c.path);
    EXPECT_EQ(c.policy.resolve_access_with_cwd(c.path, c.cwd), c.access);
    EXPECT_EQ(c.policy.can_write_path_with_cwd(c.path, c.cwd), c.writable);
}

TEST(ResolveAccess, MostSpecificEntryWins) {
    // Runs with the temporary directory unset, so the results do not depend on the environment.
    ScopedTmpdir tmpdir(std::nullopt);
    // A typical workspace: the root is readable, the working directory is writable, and its .git
    // is read-only.
    auto workspace = restricted({special_entry(S::root(), Mode::Read),
                                 special_entry(S::current_working_directory(), Mode::Write),
                                 path_entry("/w/.git", Mode::Read)});
    // The same location appears twice, in either order. Write beats Read and None beats Write, so
    // the list order never changes the answer.
    auto read_then_write = restricted({path_entry("/a", Mode::Read), path_entry("/a", Mode::Write)});
    auto write_then_read = restricted({path_entry("/a", Mode::Write), path_entry("/a", Mode::Read)});
    auto write_then_none = restricted({path_entry("/a", Mode::Write), path_entry("/a", Mode::None)});
    auto none_then_write = restricted({path_entry("/a", Mode::None), path_entry("/a", Mode::Write)});
    // Coverage works by whole path components: /a/b covers /a/b/c but not /a/bc, and /a does not
    // cover /ab.
    auto nested = restricted({path_entry("/a", Mode::Write), path_entry("/a/b", Mode::Read)});
    // A None entry inside a readable root is itself overridden by a deeper Read entry.
    auto deny_inside_read = restricted({special_entry(S::root(), Mode::Read), path_entry("/a", Mode::None),
                                        path_entry("/a/b", Mode::Read)});
    // Relative targets, including "" for the working directory itself, join onto cwd and are
    // normalized lexically. So "/w/src/../.git/x" lands in the read-only .git, and "../x" from /w
    // falls back to the root entry.
    const AccessCase cases[] = {
        {"workspace", workspace, "/w", "/w/src/a", Mode::Write, true},
        {"workspace", workspace, "/w", "/w/.git/HEAD", Mode::Read, false},
        {"workspace", workspace, "/w", "/w/.git", Mode::Read, false},
        {"workspace", workspace, "/w", "/etc/hosts", Mode::Read, false},
        {"workspace", workspace, "/w", "src/a", Mode::Write, true},
        {"workspace", workspace, "/w", "", Mode::Write, true},
        {"workspace", workspace, "/w", "../x", Mode::Read, false},
        {"workspace", workspace, "/w", "/w/src/../.git/x", Mode::Read, false},
        {"workspace", workspace, "/w", "/", Mode::Read, false},
        {"workspace", workspace, "/w/sub", "../.git/x", Mode::Read, false},
        {"read then write", read_then_write, "/", "/a/x", Mode::Write, true},
        {"write then read", write_then_read, "/", "/a/x", Mode::Write, true},
        {"write then none", write_then_none, "/", "/a/x", Mode::None, false},
        {"none then write", none_then_write, "/", "/a/x", Mode::None, false},
        {"nested", nested, "/", "/a/b/c", Mode::Read, false},
        {"nested", nested, "/", "/a/c", Mode::Write, true},
        {"nested", nested, "/", "/a/bc", Mode::Write, true},
        {"nested", nested, "/", "/ab", Mode::None, false},
        {"deny inside read", deny_inside_read, "/", "/a/x", Mode::None, false},
        {"deny inside read", deny_inside_read, "/", "/a/b/x", Mode::Read, false},
        {"empty", restricted({}), "/", "/x", Mode::None, false},
    };
    for (const auto& c : cases) check(c);
}

TEST(ResolveAccess, UnrestrictedKindsWriteEverywhereThatResolves) {
    ScopedTmpdir tmpdir(std::nullopt);
    // Both kinds grant Write to these targets and ignore even a None entry; "~/x" resolves through
    // the home directory.
    for (auto kind : {FileSystemSandboxKind::Unrestricted, FileSystemSandboxKind::ExternalSandbox}) {
        FileSystemSandboxPolicy policy{kind, {path_entry("/a", Mode::None)}};
        const AccessCase cases[] = {
            {"abs", policy, "/w", "/a/x", Mode::Write, true},
            {"rel", policy, "/w", ".git/config", Mode::Write, true},
            {"home", policy, "/w", "~/x", Mode::Write, true},
        };
        for (const auto& c : cases) check(c);
        EXPECT_TRUE(policy.has_full_disk_write_access());
    }
}

// Metadata directories directly under any writable location stay read-only
// unless a writable entry at or inside them covers the path.
TEST(CanWritePath, MetadataDirectoriesStayReadOnly) {
    ScopedTmpdir tmpdir(std::nullopt);
    auto other = restricted({path_entry("/other", Mode::Write)});
    // A Write entry at the metadata directory itself lifts the rule for everything inside it.
    auto opened = restricted({path_entry("/other", Mode::Write), path_entry("/other/.git", Mode::Write)});
    // A Write entry deeper inside lifts the rule only for its own subtree, so the rest of .git
    // stays read-only.
    auto hooks = restricted({path_entry("/other", Mode::Write), path_entry("/other/.git/hooks", Mode::Write)});
    // Each writable location applies the rule on its own, so the inner /a/b protects its .git even
    // though /a also covers it.
    auto nested_roots = restricted({path_entry("/a", Mode::Write), path_entry("/a/b", Mode::Write)});
    // For all of these paths resolve_access still reports Write, and only can_write_path_with_cwd
    // refuses them. The names match case-sensitively, so .GIT stays writable.
    const AccessCase cases[] = {
        {"other", other, "/", "/other/.git/config", Mode::Write, false},
        {"other", other, "/", "/other/.git", Mode::Write, false},
        {"other", other, "/", "/other/.agents/x", Mode::Write, false},
        {"other", other, "/", "/other/.lumex", Mode::Write, false},
        {"other", other, "/", "/other/.gitignore", Mode::Write, true},
        {"other", other, "/", "/other/sub/.git/config", Mode::Write, true},  // only directly below
        {"other", other, "/", "/other/.GIT/x", Mode::Write, true},
        {"opened", opened, "/", "/other/.git/config", Mode::Write, true},
        {"hooks", hooks, "/", "/other/.git/hooks/pre-commit", Mode::Write, true},
        {"hooks", hooks, "/", "/other/.git/config", Mode::Write, false},
        {"nested roots", nested_roots, "/", "/a/b/.git/x", Mode::Write, false},
        {"nested roots", nested_roots, "/", "/a/.lumex", Mode::Write, false},
    };
    for (const auto& c : cases) check(c);
}

TEST(ResolveAccess, TemporaryDirectoryEntries) {
    auto tmpdir_write = restricted({special_entry(S::tmpdir(), Mode::Write)});
    auto slash_tmp_write = restricted({special_entry(S::slash_tmp(), Mode::Write)});
    {
        // With no temporary directory set, or an empty one, the tmpdir entry covers nothing.
        ScopedTmpdir unset(std::nullopt);
        check({"unset", tmpdir_write, "/w", "/scratch/x", Mode::None, false});
    }
    {
        ScopedTmpdir empty(std::string{});
        check({"empty", tmpdir_write, "/w", "/scratch/x", Mode::None, false});
    }
    {
        // The set value is normalized, so "/scratch/./t/" covers /scratch/t but not its parent,
        // and the metadata rule still applies inside it.
        ScopedTmpdir set(std::string("/scratch/./t/"));
        check({"set", tmpdir_write, "/w", "/scratch/t/x", Mode::Write, true});
        check({"set", tmpdir_write, "/w", "/scratch/x", Mode::None, false});
        check({"set", tmpdir_write, "/w", "/scratch/t/.git/x", Mode::Write, false});
    }
    {
        // Compared as locations: no existence test and no link resolution.
        ScopedTmpdir unset(std::nullopt);
        // The slash_tmp entry covers /tmp itself as well as everything below it, but not
        // /private/tmp.
        check({"slash tmp", slash_tmp_write, "/w", "/tmp/x", Mode::Write, true});
        check({"slash tmp", slash_tmp_write, "/w", "/tmp", Mode::Write, true});
        check({"slash tmp", slash_tmp_write, "/w", "/private/tmp/x", Mode::None, false});
    }
}

// Targets or working directories that cannot be placed get None, even under a root Write entry.
TEST(ResolveAccess, UnresolvableLocationsGetNothing) {
    ScopedTmpdir tmpdir(std::nullopt);
    auto root_write = restricted({special_entry(S::root(), Mode::Write)});
    // An opaque target (a NUL byte, or a first component that reads as a drive).
    check({"nul", root_write, "/w", std::string("/a\0b", 4), Mode::None, false});
    check({"drive-like", root_write, "/w", "/c:/x", Mode::None, false});
    // Working directory that reads as opaque: no depth.
    check({"opaque cwd", root_write, "/c:", "/x", Mode::None, false});

    // An opaque entry is skipped; a non-opaque entry without a depth spoils the ranking.
    auto with_opaque = restricted({special_entry(S::root(), Mode::Read), path_entry("/c:/x", Mode::Write)});
    // The opaque Write entry is skipped, which leaves the root Read entry in charge of /y.
    check({"opaque entry", with_opaque, "/w", "/y", Mode::Read, false});
    auto with_slash_segment =
        restricted({special_entry(S::root(), Mode::Read),
                    entry(FileSystemPath::path(*PathUri::parse("file:///a%2Fb")), Mode::Write)});
    // The encoded slash in a%2Fb yields an entry without a depth, and then the whole answer is
    // None, not just that entry's share.
    check({"depthless entry", with_slash_segment, "/w", "/y", Mode::None, false});

    // Windows locations never match a POSIX working directory.
    auto windows = restricted({entry(FileSystemPath::path(*PathUri::parse("file:///C:/")), Mode::Write),
                               special_entry(S::root(), Mode::Read)});
    // Under a POSIX working directory, even the lookalike /C:/x gets None, and /x falls back to
    // the root Read entry.
    check({"windows entry", windows, "/w", "/C:/x", Mode::None, false});
    check({"windows entry", windows, "/w", "/x", Mode::Read, false});

    // Unknown and Minimal specials resolve to nothing; globs take no part.
    auto inert = restricted({special_entry(S::unknown(":home", "x"), Mode::Write), special_entry(S::minimal(), Mode::Write),
                             entry(FileSystemPath::glob("/**"), Mode::Write)});
    check({"inert", inert, "/w", "/x", Mode::None, false});
}

// A Windows working directory: entries join onto it with Windows rules and
// locations cover targets whatever the ASCII case.
TEST(ResolveAccess, WindowsContextIgnoresAsciiCase) {
    auto policy = restricted({special_entry(S::root(), Mode::Read), special_entry(S::current_working_directory(), Mode::Write),
                              special_entry(S::current_working_directory(R"(..\Shared)"), Mode::Write),
                              entry(FileSystemPath::path(*PathUri::parse("file:///C:/Users/Me/.git")), Mode::Read)});
    // The context holds the working directory first and the temporary directories second, here
    // none.
    FileSystemResolutionContext context{*PathUri::parse("file:///C:/Users/Me"), {}};
    // A lower-case drive and folder names still match the working directory entry.
    EXPECT_EQ(policy.resolve_access(*PathUri::parse("file:///c:/users/me/src/a"), context), Mode::Write);
    // The .git Read entry wins over the working directory's Write even when spelt in capitals.
    EXPECT_EQ(policy.resolve_access(*PathUri::parse("file:///C:/USERS/ME/.GIT/config"), context), Mode::Read);
    // The ..\Shared entry joins onto C:/Users/Me as C:/Users/Shared and covers the lower-case
    // spelling.
    EXPECT_EQ(policy.resolve_access(*PathUri::parse("file:///C:/Users/shared/x"), context), Mode::Write);
    EXPECT_EQ(policy.resolve_access(*PathUri::parse("file:///C:/Windows"), context), Mode::Read);
    // Another drive is covered by no entry, not even the root entry, and a target with no drive
    // gets None as well.
    EXPECT_EQ(policy.resolve_access(*PathUri::parse("file:///D:/x"), context), Mode::None);
    EXPECT_EQ(policy.resolve_access(*PathUri::parse("file:///Users/Me/x"), context), Mode::None);
}

TEST(ResolveAccess, ContextForTargetsGivenAsLocations) {
    auto policy = restricted({special_entry(S::root(), Mode::Read), special_entry(S::current_working_directory(), Mode::Write),
                              special_entry(S::current_working_directory("../sibling"), Mode::Write),
                              special_entry(S::tmpdir(), Mode::None)});
    // The working directory is /w/a, and the one temporary directory /t is what the tmpdir entry
    // resolves to.
    FileSystemResolutionContext context{*PathUri::parse("file:///w/a"), {*PathUri::parse("file:///t")}};
    auto locations = FileSystemSandboxPolicy::resolved_entries(policy.entries, context);
    std::vector<std::string> texts;
    for (const auto& l : locations) texts.push_back(l.location.as_str() + " " + std::string(access_mode_name(l.access)));
    EXPECT_THAT(texts, ::testing::ElementsAre("file:/// read", "file:///w/a write", "file:///w/sibling write",
                                              "file:///t none"));
    EXPECT_EQ(policy.resolve_access(*PathUri::parse("file:///w/sibling/x"), context), Mode::Write);
    EXPECT_EQ(policy.resolve_access(*PathUri::parse("file:///t/x"), context), Mode::None);
    // A Windows-style target under a POSIX context gets None.
    EXPECT_EQ(policy.resolve_access(*PathUri::parse("file:///C:/x"), context), Mode::None);
    FileSystemResolutionContext at_root{*PathUri::parse("file:///"), {}};
    // With the working directory at the root, the root Read and working directory Write entries
    // share one location, and Write wins.
    EXPECT_EQ(policy.resolve_access(*PathUri::parse("file:///x"), at_root), Mode::Write);
}

// Full disk write needs a root Write entry with no entry that narrows it. A Read or None entry on
// some path spoils it unless a Write entry at the same location restores it, as SlashTmp does for
// /tmp. Minimal and Unknown specials and Write globs do not count. A path entry for / does not
// stand in for the root special.
TEST(FullDiskWrite, Table) {
    auto root_write = special_entry(S::root(), Mode::Write);
    struct Case {
        const char* name;
        FileSystemSandboxPolicy policy;
        bool full;
    };
    const Case cases[] = {
        {"root write", restricted({root_write}), true},
        {"plus root read", restricted({root_write, special_entry(S::root(), Mode::Read)}), true},
        {"plus path read", restricted({root_write, path_entry("/x", Mode::Read)}), false},
        {"plus path read and write", restricted({root_write, path_entry("/x", Mode::Read), path_entry("/x", Mode::Write)}),
         true},
        {"plus cwd read and write",
         restricted({root_write, special_entry(S::current_working_directory(".git"), Mode::Read),
                     special_entry(S::current_working_directory(".git"), Mode::Write)}),
         true},
        {"plus /tmp read shared by SlashTmp",
         restricted({root_write, path_entry("/tmp", Mode::Read), special_entry(S::slash_tmp(), Mode::Write)}), true},
        {"plus path none", restricted({root_write, path_entry("/x", Mode::None)}), false},
        {"plus root none", restricted({root_write, special_entry(S::root(), Mode::None)}), false},
        {"plus minimal none", restricted({root_write, special_entry(S::minimal(), Mode::None)}), true},
        {"plus unknown none", restricted({root_write, special_entry(S::unknown("x"), Mode::None)}), true},
        {"plus glob read", restricted({root_write, entry(FileSystemPath::glob("/x/*"), Mode::Read)}), false},
        {"plus glob none", restricted({root_write, entry(FileSystemPath::glob("/x/*"), Mode::None)}), false},
        {"plus glob write", restricted({root_write, entry(FileSystemPath::glob("/x/*"), Mode::Write)}), true},
        {"path / write only", restricted({path_entry("/", Mode::Write)}), false},
        {"no entries", restricted({}), false},
        {"unrestricted", {FileSystemSandboxKind::Unrestricted, {}}, true},
        {"external", {FileSystemSandboxKind::ExternalSandbox, {}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.policy.has_full_disk_write_access(), c.full);
    }
}

// Resolution is lexical: "." and ".." are folded, ".." at the root stays at the root, an empty
// path means the working directory, and the working directory itself is normalized.
TEST(CandidatePaths, ResolveAgainstTheWorkingDirectory) {
    struct Case {
        std::string path;
        std::string cwd;
        std::optional<std::string> result;
    };
    const char* home = std::getenv("HOME");
    // The home case runs only when HOME is set and non-empty, and it compares against the
    // normalized home joined with x.
    const std::string home_dir = home && *home ? absolutize::normalize_path(home) : "";
    const Case cases[] = {
        {"/a/./b", "/w", "/a/b"},
        {"x/../y", "/w", "/w/y"},
        {"", "/w", "/w"},
        {"..", "/", "/"},
        {"x", "/w/../v/", "/v/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = resolve_candidate_path(c.path, c.cwd);
        EXPECT_EQ(got ? std::optional(got->as_path()) : std::nullopt, c.result);
    }
    if (!home_dir.empty()) {
        auto got = resolve_candidate_path("~/x", "/w");
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->as_path(), absolutize::normalize_path(home_dir + "/x"));
    }
}

TEST(LocalTemporaryDirectories, FromTmpdir) {
    struct Case {
        std::optional<std::string> value;
        std::vector<std::string> uris;
    };
    // An unset or empty value yields no directory. A set value becomes a file URI without its
    // trailing slash and with any space percent-encoded.
    const Case cases[] = {
        {std::nullopt, {}},
        {std::string{}, {}},
        {std::string("/var/folders/x/T/"), {"file:///var/folders/x/T"}},
        {std::string("/tmp/a b"), {"file:///tmp/a%20b"}},
    };
    for (const auto& c : cases) {
        ScopedTmpdir tmpdir(c.value);
        std::vector<std::string> got;
        for (const auto& uri : local_temporary_directories()) got.push_back(uri.as_str());
        EXPECT_EQ(got, c.uris);
    }
}

}  // namespace
}  // namespace qv::protocol
