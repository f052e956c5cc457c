/*
 * Checks how a FileSystemSandboxPolicy turns its entries into readable roots, unreadable roots and
 * globs, and writable roots with their read-only sub-paths and protected metadata names. It also
 * checks how single paths are rewritten under the TopLevelAlias and Effective resolutions. Most
 * tests first install the fake macOS-like layout through permissions_fs::ScopedFileSystem and pin
 * TMPDIR with ScopedTmpdir, so every lookup and every TMPDIR read sees a known tree instead of the
 * host. Expected lists are compared in order, so the order a query returns is part of what is
 * checked. The last test runs against the real /bin of the host.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "permissions_test_fs.hpp"
#include "protocol/permissions.hpp"

namespace qv::protocol {
namespace {

using namespace permissions_testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Mode = FileSystemAccessMode;
using S = FileSystemSpecialPath;
using Resolution = WritableRootPathResolution;

// Keeps the entries in the order given; several cases below depend on that order, such as a read
// and a deny at the same path.
FileSystemSandboxPolicy restricted_to(std::vector<FileSystemSandboxEntry> entries) {
    return {FileSystemSandboxKind::Restricted, std::move(entries)};
}

// Flattens results to plain strings, keeping their order, so ElementsAreArray can compare them
// with string literals.
std::vector<std::string> texts(const std::vector<AbsolutePathBuf>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.as_path());
    return out;
}

// Builds an expected WritableRoot; every text must be absolute or abs_path fails the test.
WritableRoot writable_root(std::string_view root, std::initializer_list<std::string_view> read_only,
                           std::vector<std::string> names) {
    return {abs_path(root), abs_paths(read_only), std::move(names)};
}

// Protected metadata names reported for a writable root when no entry makes one of them writable;
// their order is compared too.
const std::vector<std::string> kAllProtectedNames = {".git", ".agents", ".lumex"};

class RootQueries : public ::testing::Test {
protected:
    // Each test gets its own copy, so nodes a test adds with dir or link never reach another test.
    FakeFileSystem fs = FakeFileSystem::macos_like();
};

TEST_F(RootQueries, UnconfinedKindsReportNothing) {
    // Installs the fake for the whole test and unsets TMPDIR so the host environment cannot add a
    // root.
    permissions_fs::ScopedFileSystem scoped(fs);
    ScopedTmpdir tmpdir(std::nullopt);
    // Neither kind confines anything, so even deny, glob and write entries yield empty results
    // from every query.
    for (auto kind : {FileSystemSandboxKind::Unrestricted, FileSystemSandboxKind::ExternalSandbox}) {
        FileSystemSandboxPolicy policy{kind,
                                       {path_entry("/a", Mode::None), entry(FileSystemPath::glob("/g/*"), Mode::None),
                                        path_entry("/b", Mode::Write)}};
        EXPECT_THAT(policy.get_readable_roots_with_cwd("/w"), IsEmpty());
        EXPECT_THAT(policy.get_unreadable_roots_with_cwd("/w"), IsEmpty());
        EXPECT_THAT(policy.get_unreadable_globs_with_cwd("/w"), IsEmpty());
        EXPECT_THAT(policy.get_writable_roots_with_cwd_impl("/w", Resolution::TopLevelAlias), IsEmpty());
    }
    // A policy converted from the legacy read-only sandbox policy likewise reports no readable and
    // no writable roots.
    auto read_only = FileSystemSandboxPolicy::from({SandboxPolicy::ReadOnly{}});
    EXPECT_THAT(read_only.get_readable_roots_with_cwd("/w"), IsEmpty());
    EXPECT_THAT(read_only.get_writable_roots_with_cwd_impl("/w", Resolution::TopLevelAlias), IsEmpty());
}

TEST_F(RootQueries, ReadableAndUnreadableRoots) {
    permissions_fs::ScopedFileSystem scoped(fs);
    ScopedTmpdir tmpdir(std::nullopt);
    struct Case {
        const char* name;
        FileSystemSandboxPolicy policy;
        std::vector<std::string> readable;
        std::vector<std::string> unreadable;
    };
    // Write access counts as readable, as the deny-beats-write case shows by keeping /a readable.
    // Paths under /tmp and /etc come back as their /private targets and duplicates merge, so
    // /tmp/x and /private/tmp/x give one root. With cwd /w, the working-directory entry with
    // sub-path src gives /w/src, listed before /private/tmp because it comes first among the
    // entries.
    const Case cases[] = {
        {"root read with a secret", restricted_to({special_entry(S::root(), Mode::Read), path_entry("/secret", Mode::None)}),
         {"/"}, {"/secret"}},
        {"root denied", restricted_to({special_entry(S::root(), Mode::None)}), {}, {}},
        {"deny then read inside", restricted_to({path_entry("/a", Mode::None), path_entry("/a/b", Mode::Read)}), {"/a/b"},
         {"/a"}},
        {"read then deny inside", restricted_to({path_entry("/a", Mode::Read), path_entry("/a/b", Mode::None)}), {"/a"},
         {"/a/b"}},
        {"read denied at the same path", restricted_to({path_entry("/a", Mode::Read), path_entry("/a", Mode::None)}), {},
         {"/a"}},
        {"deny beats write at the same depth",
         restricted_to({path_entry("/a/b", Mode::None), path_entry("/a/b", Mode::Write), path_entry("/a", Mode::Write)}),
         {"/a"}, {"/a/b"}},
        {"aliases collapse", restricted_to({path_entry("/tmp/x", Mode::Read), path_entry("/private/tmp/x", Mode::Read),
                                         path_entry("/etc", Mode::None)}),
         {"/private/tmp/x"}, {"/private/etc"}},
        {"working directory and tmp", restricted_to({special_entry(S::current_working_directory("src"), Mode::Read),
                                                  special_entry(S::slash_tmp(), Mode::Write),
                                                  path_entry("/w/src/.env", Mode::None)}),
         {"/w/src", "/private/tmp"}, {"/w/src/.env"}},
        {"unknown and minimal give nothing", restricted_to({special_entry(S::unknown("x"), Mode::Read),
                                                         special_entry(S::minimal(), Mode::None),
                                                         path_entry("/r", Mode::Read)}),
         {"/r"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(texts(c.policy.get_readable_roots_with_cwd("/w")), ElementsAreArray(c.readable));
        EXPECT_THAT(texts(c.policy.get_unreadable_roots_with_cwd("/w")), ElementsAreArray(c.unreadable));
    }
}

// No fake file system is installed here; the expected globs follow lexically from the patterns and
// the working directory.
TEST_F(RootQueries, UnreadableGlobs) {
    ScopedTmpdir tmpdir(std::nullopt);
    auto policy = restricted_to({entry(FileSystemPath::glob("b/*"), Mode::None), entry(FileSystemPath::glob("a/**"), Mode::None),
                              entry(FileSystemPath::glob("b/*"), Mode::None), entry(FileSystemPath::glob("r/*"), Mode::Read),
                              entry(FileSystemPath::glob("/abs/./x/../*.key"), Mode::None),
                              entry(FileSystemPath::glob("../up/*"), Mode::None)});
    EXPECT_THAT(policy.get_unreadable_globs_with_cwd("/w/sub"),
                ElementsAre("/abs/*.key", "/w/sub/a/**", "/w/sub/b/*", "/w/up/*"));
    // The working directory is used as given.
    EXPECT_THAT(restricted_to({entry(FileSystemPath::glob("a/*"), Mode::None)}).get_unreadable_globs_with_cwd("rel"),
                ElementsAre("rel/a/*"));
}

// Special entries that do not resolve to an existing directory are dropped from
// resolved_entries_with_cwd, leaving only the root.
TEST_F(RootQueries, SpecialPathsResolveOnlyWhenPresent) {
    // /tmp is absent from this layout; in tmp_is_file it exists but as a regular file, so both
    // layouts lack a /tmp directory.
    FakeFileSystem no_tmp;
    no_tmp.dir("/w");
    FakeFileSystem tmp_is_file;
    tmp_is_file.file("/tmp", "");
    auto policy = restricted_to({special_entry(S::slash_tmp(), Mode::Write), special_entry(S::tmpdir(), Mode::Write),
                              special_entry(S::root(), Mode::Read)});
    // With TMPDIR unset the tmpdir entry has nothing to resolve in either layout.
    ScopedTmpdir unset(std::nullopt);
    for (const FakeFileSystem* layout : {&no_tmp, &tmp_is_file}) {
        permissions_fs::ScopedFileSystem scoped(*layout);
        auto resolved = FileSystemSandboxPolicy::resolved_entries_with_cwd(policy.entries, "/w");
        ASSERT_EQ(resolved.size(), 1u);
        EXPECT_EQ(resolved[0].path.as_path(), "/");
    }
    permissions_fs::ScopedFileSystem scoped(fs);
    // TMPDIR now names a directory that exists in the macOS-like tree through the /var link.
    ScopedTmpdir set(std::string("/var/folders/x/T"));
    auto resolved = FileSystemSandboxPolicy::resolved_entries_with_cwd(policy.entries, "/w");
    std::vector<std::string> got;
    for (const auto& r : resolved) got.push_back(r.path.as_path());
    // Resolved entries keep the paths as written (/tmp, not /private/tmp) and the entry order;
    // alias rewriting shows up only in the root queries.
    EXPECT_THAT(got, ElementsAre("/tmp", "/var/folders/x/T", "/"));
    // The sub-path is joined to /w and normalised lexically: ~x is an ordinary segment that ..
    // removes, giving /w/y.
    EXPECT_EQ(resolve_file_system_special_path(S::current_working_directory("~x/../y"), abs_path("/w"))->as_path(),
              "/w/y");
    // Without a working directory the cwd entry has no answer.
    EXPECT_EQ(resolve_file_system_special_path(S::current_working_directory("a"), std::nullopt), std::nullopt);
    // The root is not resolved by this function; absolute_root_path_for_cwd supplies it, and the
    // next line shows it gives / for /a/b/c.
    EXPECT_EQ(resolve_file_system_special_path(S::root(), abs_path("/w")), std::nullopt);
    EXPECT_EQ(absolute_root_path_for_cwd(abs_path("/a/b/c")).as_path(), "/");
}

// Both resolutions give the same answer for every path here, so these cases only show what each
// rewrites and what it keeps.
TEST_F(RootQueries, PathResolutionRewrites) {
    // /loop links to itself, so walking through it never settles and the fake reports no result.
    fs.dir("/opt/data").link("/Users/me/link", "/opt/data").link("/loop", "/loop");
    permissions_fs::ScopedFileSystem scoped(fs);
    struct Case {
        std::string path;
        std::string top_level_alias;
        std::string effective;
    };
    // Only links directly below / are rewritten. /tmp and /var go to /private even when the tail
    // is missing, while /Users/me/link at depth two, a missing path and the unresolvable /loop are
    // kept as written.
    const Case cases[] = {
        {"/", "/", "/"},
        {"/tmp", "/private/tmp", "/private/tmp"},
        {"/var/folders/x/new", "/private/var/folders/x/new", "/private/var/folders/x/new"},
        {"/Users/me/link/f", "/Users/me/link/f", "/Users/me/link/f"},
        {"/missing/x", "/missing/x", "/missing/x"},
        {"/loop/x", "/loop/x", "/loop/x"},  // a link that cannot be resolved stays
        {"/Users/me", "/Users/me", "/Users/me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolve(Resolution::TopLevelAlias, abs_path(c.path)).as_path(), c.top_level_alias);
        EXPECT_EQ(resolve(Resolution::Effective, abs_path(c.path)).as_path(), c.effective);
    }
}

// The workspace-write policy for a workspace that is also the working
// directory, on a macOS-like layout.
TEST_F(RootQueries, WorkspaceWriteWritableRoots) {
    // Only .git exists in the workspace; .agents and .lumex do not.
    fs.dir("/Users/me/w/.git");
    permissions_fs::ScopedFileSystem scoped(fs);
    ScopedTmpdir tmpdir(std::string("/var/folders/x/T"));
    auto policy = FileSystemSandboxPolicy::workspace_write(abs_paths({"/Users/me/w"}), false, false);

    // With the workspace as cwd the result is the cwd root with all three metadata paths
    // read-only, then /private/tmp, then the TMPDIR directory under its /private alias; the
    // workspace does not appear a second time.
    EXPECT_THAT(policy.get_writable_roots_with_cwd_impl("/Users/me/w", Resolution::TopLevelAlias),
                ElementsAre(writable_root("/Users/me/w", {"/Users/me/w/.git", "/Users/me/w/.agents", "/Users/me/w/.lumex"},
                                          kAllProtectedNames),
                            writable_root("/private/tmp", {}, kAllProtectedNames),
                            writable_root("/private/var/folders/x/T", {}, kAllProtectedNames)));
    // This policy reports neither readable nor unreadable roots.
    EXPECT_THAT(texts(policy.get_readable_roots_with_cwd("/Users/me/w")), IsEmpty());
    EXPECT_THAT(texts(policy.get_unreadable_roots_with_cwd("/Users/me/w")), IsEmpty());

    // From a working directory elsewhere the workspace's own carve-outs come
    // from its entries, and .lumex is listed only where it exists.
    fs.dir("/Users/me/other");
    // The cwd root comes first, then both temp roots, and the workspace last with only its
    // existing .git read-only.
    EXPECT_THAT(policy.get_writable_roots_with_cwd_impl("/Users/me/other", Resolution::TopLevelAlias),
                ElementsAre(writable_root("/Users/me/other",
                                          {"/Users/me/other/.git", "/Users/me/other/.agents", "/Users/me/other/.lumex"},
                                          kAllProtectedNames),
                            writable_root("/private/tmp", {}, kAllProtectedNames),
                            writable_root("/private/var/folders/x/T", {}, kAllProtectedNames),
                            writable_root("/Users/me/w", {"/Users/me/w/.git"}, kAllProtectedNames)));
}

TEST_F(RootQueries, WritableRootsSubpaths) {
    // /w has .git with hooks and .agents but no .lumex; /v has only .git.
    fs.dir("/w/.git/hooks").dir("/w/.agents").dir("/v/.git");
    permissions_fs::ScopedFileSystem scoped(fs);
    ScopedTmpdir tmpdir(std::nullopt);
    struct Case {
        const char* name;
        FileSystemSandboxPolicy policy;
        std::string cwd;
        std::vector<WritableRoot> roots;
    };
    // A root that is not the cwd lists a metadata directory as read-only only when it exists. A
    // Read or None entry under a writable root becomes a read-only sub-path under the root's
    // resolved alias. Entries outside every writable root, like /elsewhere, are ignored.
    const Case cases[] = {
        {"write inside a carve-out is a root of its own",
         restricted_to({special_entry(S::root(), Mode::Read), path_entry("/w", Mode::Write), path_entry("/w/.git", Mode::Read),
                     path_entry("/w/.git/hooks", Mode::Write)}),
         "/w",
         {writable_root("/w", {"/w/.agents", "/w/.lumex", "/w/.git"}, kAllProtectedNames),
          // Below the hooks entry the metadata check stops at /w/.git, which
          // that entry opens up.
          writable_root("/w/.git/hooks", {}, {})}},
        {"defaults without entries", restricted_to({special_entry(S::root(), Mode::Read), path_entry("/v", Mode::Write)}),
         "/w", {writable_root("/v", {"/v/.git"}, kAllProtectedNames)}},
        {"an explicitly writable metadata directory is not protected",
         restricted_to({path_entry("/v", Mode::Write), path_entry("/v/.git", Mode::Write)}), "/w",
         {writable_root("/v", {}, {".agents", ".lumex"}), writable_root("/v/.git", {}, {})}},
        {"entries reached through the raw root",
         restricted_to({path_entry("/tmp", Mode::Write), path_entry("/tmp/secret", Mode::Read),
                     path_entry("/private/tmp/other", Mode::None), path_entry("/elsewhere", Mode::Read)}),
         "/w", {writable_root("/private/tmp", {"/private/tmp/secret", "/private/tmp/other"}, kAllProtectedNames)}},
        {"entries reached through their own alias",
         restricted_to({path_entry("/private/tmp", Mode::Write), path_entry("/tmp/z", Mode::Read)}), "/w",
         {writable_root("/private/tmp", {"/private/tmp/z"}, kAllProtectedNames)}},
        {"a read entry opened by a deeper write is no sub-path",
         restricted_to({path_entry("/v", Mode::Write), path_entry("/v/d", Mode::Read), path_entry("/v/d", Mode::Write)}),
         "/w", {writable_root("/v", {"/v/.git"}, kAllProtectedNames), writable_root("/v/d", {}, kAllProtectedNames)}},
        {"metadata of a root that is not writable itself",
         restricted_to({path_entry("/v", Mode::Write), path_entry("/v", Mode::None)}), "/w", {}},
        {"the root of the disk", restricted_to({special_entry(S::root(), Mode::Write), path_entry("/v/x", Mode::Read)}), "/w",
         {writable_root("/", {"/v/x"}, kAllProtectedNames)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(c.policy.get_writable_roots_with_cwd_impl(c.cwd, Resolution::TopLevelAlias), ElementsAreArray(c.roots));
    }
}

// Effective keeps a link at depth two as written; TopLevelAlias resolves the
// top-level link above it and keeps the rest.
TEST_F(RootQueries, EffectiveAndTopLevelAliasResolutionOfRoots) {
    // /top links to /srv, which holds a second link, /srv/inner, pointing at /data2;
    // /Users/me/link sits at depth two.
    fs.dir("/opt/data").link("/Users/me/link", "/opt/data").dir("/data2").link("/top", "/srv").dir("/srv");
    fs.link("/srv/inner", "/data2");
    permissions_fs::ScopedFileSystem scoped(fs);
    ScopedTmpdir tmpdir(std::nullopt);
    // /tmp/new/dir does not exist, so only its /tmp prefix can be resolved.
    auto policy = restricted_to({path_entry("/tmp/new/dir", Mode::Write), path_entry("/Users/me/link", Mode::Write),
                              path_entry("/top/inner", Mode::Write), path_entry("/top/inner/ro", Mode::Read)});
    // Effective rewrites /tmp to /private/tmp but keeps /top/inner and /Users/me/link as written.
    EXPECT_THAT(policy.get_writable_roots_with_cwd_impl("/w", Resolution::Effective),
                ElementsAre(writable_root("/private/tmp/new/dir", {}, kAllProtectedNames),
                            writable_root("/Users/me/link", {}, kAllProtectedNames),
                            writable_root("/top/inner", {"/top/inner/ro"}, kAllProtectedNames)));
    // TopLevelAlias rewrites /top to /srv, including in the read-only sub-path, but leaves the
    // link /srv/inner below it alone.
    EXPECT_THAT(policy.get_writable_roots_with_cwd_impl("/w", Resolution::TopLevelAlias),
                ElementsAre(writable_root("/private/tmp/new/dir", {}, kAllProtectedNames),
                            writable_root("/Users/me/link", {}, kAllProtectedNames),
                            writable_root("/srv/inner", {"/srv/inner/ro"}, kAllProtectedNames)));
}

// Debian merges /usr, so /bin is a real link directly below the root here.
TEST(RootQueriesOnThisMachine, TopLevelAliasOfBin) {
    // lstat does not follow the link, so st_mode tells whether /bin itself is a symlink.
    struct stat info {};
    if (::lstat("/bin", &info) != 0) GTEST_SKIP() << "no /bin";
    std::string expected = "/bin/sh";
    if (S_ISLNK(info.st_mode)) {
        // realpath with a null buffer allocates the result with malloc, hence the free below.
        char* real = ::realpath("/bin", nullptr);
        ASSERT_NE(real, nullptr);
        expected = std::string(real) + "/sh";
        std::free(real);
    }
    EXPECT_EQ(resolve(Resolution::TopLevelAlias, abs_path("/bin/sh")).as_path(), expected);
    // A missing name keeps its last segment under the resolved /bin; dropping the two characters
    // of sh from expected leaves the directory prefix with its slash.
    EXPECT_EQ(resolve(Resolution::TopLevelAlias, abs_path("/bin/no-such-tool")).as_path(),
              expected.substr(0, expected.size() - 2) + "no-such-tool");
}

}  // namespace
}  // namespace qv::protocol
