/*
 * Tests the Seatbelt access-policy builder against real directories and symlinks made in a
 * ScratchDir, so path resolution runs on the actual filesystem. It covers normalising paths for
 * the sandbox, the read and write sections that name each root through numbered parameters, and
 * the exclusion and protected-name terms inside those sections. It also checks that paths which
 * cannot be passed to sandbox-exec unchanged are refused. Most expectations compare the emitted
 * profile text and the parameter list exactly. The protected-ancestor tests check results against
 * a brute-force walk and bound the work reported through ProtectedAncestorsWork.
 */
#include "sandboxing/seatbelt_access.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "sandboxing/seatbelt_glob.hpp"
#include "test_support.hpp"

namespace qv::sandboxing {
namespace {

using testing::ScratchDir;

// Dereferences the result of from_absolute_path without a check, so callers pass only absolute
// paths.
AbsolutePathBuf abs(std::string_view path) { return *AbsolutePathBuf::from_absolute_path(path); }

// Reduces parameters to their names, so a test can check numbering and order without spelling out
// every path.
std::vector<std::string> names(const std::vector<SeatbeltParam>& params) {
    std::vector<std::string> out;
    for (const auto& p : params) out.push_back(p.name);
    return out;
}

// Relative, tilde and empty inputs give no value. A path through an existing link resolves to the
// real directory, even when "." and ".." cancel out on the way. When resolution fails, the
// lexically cleaned form is kept, so "/qv-missing/a/../b" becomes "/qv-missing/b".
TEST(NormalizePathForSandbox, RealPathElseLexical) {
    ScratchDir dir;
    dir.mkdir("real/sub");
    dir.symlink(dir / "real", "link");
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // The last case builds the string with an explicit length of 15, because a plain literal would
    // stop at the NUL; the expected value shows the byte kept rather than truncated.
    const Case cases[] = {
        {"", std::nullopt},
        {"relative/x", std::nullopt},
        {"~/x", std::nullopt},
        {dir / "link/sub", dir / "real/sub"},
        {dir / "link/./missing/../sub", dir / "real/sub"},
        {dir / "link/missing", dir / "link/missing"},  // unresolvable: the lexical form
        {"/qv-missing/a/../b", "/qv-missing/b"},
        {std::string("/qv-missing/a\0b", 15), std::string("/qv-missing/a\0b", 15)},
    };
    for (const Case& c : cases) {
        const auto normalized = normalize_path_for_sandbox(c.input);
        if (!c.expected) {
            EXPECT_FALSE(normalized.has_value()) << c.input;
        } else {
            ASSERT_TRUE(normalized.has_value()) << c.input;
            EXPECT_EQ(normalized->as_path(), *c.expected) << c.input;
        }
    }
}

// Only a symlink that sits directly under "/" is replaced by its target. "/" itself and a missing
// top-level name pass through unchanged, and deeper links are left as they are.
TEST(NormalizeTopLevelAlias, OnlyASymlinkDirectlyUnderRootIsReplaced) {
    ScratchDir dir;
    dir.mkdir("real");
    dir.symlink(dir / "real", "link");
    EXPECT_EQ(normalize_top_level_alias_for_sandbox(abs("/")), abs("/"));
    EXPECT_EQ(normalize_top_level_alias_for_sandbox(abs("/qv-missing-top/x")), abs("/qv-missing-top/x"));
    // A link deeper down is left alone here; the writable-root check refuses it.
    EXPECT_EQ(normalize_top_level_alias_for_sandbox(abs(dir / "link/x")), abs(dir / "link/x"));
    // The error_code overload keeps is_symlink from throwing; if /bin cannot be inspected, the
    // result reads as false and the branch is skipped.
    std::error_code error;
    if (std::filesystem::is_symlink("/bin", error)) {
        const std::string target = std::filesystem::canonical("/bin").string();
        EXPECT_EQ(normalize_top_level_alias_for_sandbox(abs("/bin/qv-x/y")), abs(target + "/qv-x/y"));
        EXPECT_EQ(normalize_top_level_alias_for_sandbox(abs("/bin")), abs(target));
    }
}

// With no roots, each access kind gives a successful value holding empty text and no parameters,
// not an error.
TEST(AccessSection, EmptyRootListsGiveNothing) {
    for (SeatbeltAccess access : {SeatbeltAccess::Read, SeatbeltAccess::Write}) {
        auto section = build_seatbelt_access_policy(access, {});
        ASSERT_TRUE(section.has_value());
        EXPECT_EQ(section->text, "");
        EXPECT_TRUE(section->params.empty());
    }
}

// Roots are numbered in input order. The existing file gets a literal term, while the directory
// and the missing path both get subpath terms. Each root then gets a deny rule that blocks
// unlinking that exact path while it is a directory.
TEST(AccessSection, WritableRootsDirectoriesFilesAndMissingPaths) {
    ScratchDir dir;
    dir.mkdir("ws");
    dir.write("file.txt", "x");
    auto section = build_seatbelt_access_policy(SeatbeltAccess::Write, {{abs(dir / "ws"), {}, {}},
                                                                        {abs(dir / "file.txt"), {}, {}},
                                                                        {abs(dir / "not-yet"), {}, {}}});
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // when section holds an error.
    ASSERT_TRUE(section.has_value()) << section.error();
    EXPECT_EQ(section->text,
              "(allow file-write*\n"
              "(subpath (param \"WRITABLE_ROOT_0\")) (literal (param \"WRITABLE_ROOT_1\")) "
              "(subpath (param \"WRITABLE_ROOT_2\"))\n"
              ")\n"
              "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_0\")) (vnode-type DIRECTORY)))\n"
              "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_1\")) (vnode-type DIRECTORY)))\n"
              "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_2\")) (vnode-type DIRECTORY)))");
    EXPECT_EQ(section->params,
              (std::vector<SeatbeltParam>{{"WRITABLE_ROOT_0", abs(dir / "ws")},
                                          {"WRITABLE_ROOT_1", abs(dir / "file.txt")},
                                          {"WRITABLE_ROOT_2", abs(dir / "not-yet")}}));
}

// A write root is refused when any component of it is a symlink, including when the root is the
// link itself; the message names the root and the link. A path under a regular file fails
// inspection and carries the OS error text instead.
TEST(AccessSection, WritableRootRefusals) {
    ScratchDir dir;
    dir.mkdir("real/sub");
    dir.symlink(dir / "real", "link");
    dir.write("file", "");
    struct Case {
        std::string root;
        std::string message;
    };
    const Case cases[] = {
        {dir / "link/sub/deeper",
         "writable root " + (dir / "link/sub/deeper") + " contains symlink component " + (dir / "link") +
             "; symlinked writable roots are not supported"},
        {dir / "link",
         "writable root " + (dir / "link") + " contains symlink component " + (dir / "link") +
             "; symlinked writable roots are not supported"},
        {dir / "file/under-a-file",
         "failed to inspect Seatbelt writable root " + (dir / "file/under-a-file") +
             ": Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        auto section = build_seatbelt_access_policy(SeatbeltAccess::Write, {{abs(c.root), {}, {}}});
        ASSERT_FALSE(section.has_value()) << c.root;
        EXPECT_EQ(section.error(), c.message);
    }
    // Reads follow links silently: the rule names the resolved directory.
    auto read = build_seatbelt_access_policy(SeatbeltAccess::Read, {{abs(dir / "link/sub"), {}, {}}});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->params, (std::vector<SeatbeltParam>{{"READABLE_ROOT_0", abs(dir / "real/sub")}}));
}

// A missing write root under a top-level alias such as /bin is accepted, with the alias replaced
// by its canonical target. So the alias is normalised before the symlink-component check could
// refuse it.
TEST(AccessSection, WritableRootUnderTopLevelAlias) {
    std::error_code error;
    if (!std::filesystem::is_symlink("/bin", error)) GTEST_SKIP() << "/bin is not a symbolic link here";
    const std::string target = std::filesystem::canonical("/bin").string();
    auto section = build_seatbelt_access_policy(SeatbeltAccess::Write, {{abs("/bin/qv-missing"), {}, {}}});
    ASSERT_TRUE(section.has_value()) << section.error();
    EXPECT_EQ(section->params, (std::vector<SeatbeltParam>{{"WRITABLE_ROOT_0", abs(target + "/qv-missing")}}));
}

// Each exclusion gives a literal term and a subpath term. Because ws/link goes through a symlink,
// its write form also gets a _RESOLVED parameter pointing at ws/real, so both spellings are
// excluded. ws/plain does not exist and gets a single parameter. The protected name ".git" becomes
// a regex anchored at the escaped root.
TEST(AccessSection, ExclusionsGainAResolvedFormWhenALinkIntervenes) {
    ScratchDir dir;
    dir.mkdir("ws/real");
    dir.symlink(dir / "ws/real", "ws/link");
    auto section = build_seatbelt_access_policy(
        SeatbeltAccess::Write, {{abs(dir / "ws"), {abs(dir / "ws/plain"), abs(dir / "ws/link")}, {".git"}}});
    ASSERT_TRUE(section.has_value()) << section.error();
    EXPECT_EQ(names(section->params),
              (std::vector<std::string>{"WRITABLE_ROOT_0", "WRITABLE_ROOT_0_EXCLUDED_0", "WRITABLE_ROOT_0_EXCLUDED_1",
                                        "WRITABLE_ROOT_0_EXCLUDED_1_RESOLVED"}));
    // params[3] is the _RESOLVED entry for the second exclusion, ws/link.
    EXPECT_EQ(section->params[3].path, abs(dir / "ws/real"));
    // The regex embeds the root path itself, so the expected text escapes any metacharacters the
    // scratch path contains, such as "-" or ".".
    const std::string root_re = escape_regex_literal(dir / "ws");
    EXPECT_EQ(section->text,
              "(allow file-write*\n"
              "(require-all (subpath (param \"WRITABLE_ROOT_0\")) "
              "(require-not (literal (param \"WRITABLE_ROOT_0_EXCLUDED_0\"))) "
              "(require-not (subpath (param \"WRITABLE_ROOT_0_EXCLUDED_0\"))) "
              "(require-not (literal (param \"WRITABLE_ROOT_0_EXCLUDED_1\"))) "
              "(require-not (subpath (param \"WRITABLE_ROOT_0_EXCLUDED_1\"))) "
              "(require-not (literal (param \"WRITABLE_ROOT_0_EXCLUDED_1_RESOLVED\"))) "
              "(require-not (subpath (param \"WRITABLE_ROOT_0_EXCLUDED_1_RESOLVED\"))) "
              "(require-not (regex #\"^" + root_re + "/\\.git(/.*)?$\")) )\n"
              ")\n"
              "(deny file-write-unlink (require-all (literal (param \"WRITABLE_ROOT_0\")) (vnode-type DIRECTORY)))");
    // Reads carry one normalised form per exclusion.
    auto read = build_seatbelt_access_policy(SeatbeltAccess::Read, {{abs(dir / "ws"), {abs(dir / "ws/link")}, {}}});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->params, (std::vector<SeatbeltParam>{{"READABLE_ROOT_0", abs(dir / "ws")},
                                                        {"READABLE_ROOT_0_EXCLUDED_0", abs(dir / "ws/real")}}));
    // Read sections have no unlink deny rules, so the text ends right where the require-all group
    // and the allow form close.
    EXPECT_TRUE(read->text.ends_with(" )\n)")) << read->text;
}

// Quotes, dots, dashes and parentheses in the root are escaped inside the regex. Root "/" gives
// "^/\.git" with no doubled slash. The checker must also return an empty verdict for the section
// behind a deny-default header, with the root bound through -D.
TEST(AccessSection, ProtectedNameRegexes) {
    struct Case {
        std::string root;
        std::string name;
        std::string term;
    };
    const Case cases[] = {
        {"/qv-ws", ".git", "(require-not (regex #\"^/qv\\-ws/\\.git(/.*)?$\"))"},
        {"/", ".git", "(require-not (regex #\"^/\\.git(/.*)?$\"))"},
        {"/qv\"ws", ".lumex", "(require-not (regex #\"^/qv\\\"ws/\\.lumex(/.*)?$\"))"},
        {"/qv-a.b(c)", ".agents", "(require-not (regex #\"^/qv\\-a\\.b\\(c\\)/\\.agents(/.*)?$\"))"},
    };
    for (const Case& c : cases) {
        auto section = build_seatbelt_access_policy(SeatbeltAccess::Write, {{abs(c.root), {}, {c.name}}});
        ASSERT_TRUE(section.has_value()) << section.error();
        EXPECT_NE(section->text.find(c.term), std::string::npos) << section->text;
        // checker_verdict gets the whole profile through -p and the root value through
        // -DWRITABLE_ROOT_0, matching the parameter name the section uses.
        EXPECT_EQ(testing::checker_verdict({"-p", "(version 1)\n(deny default)\n" + section->text,
                                            "-DWRITABLE_ROOT_0=" + c.root, "--", "true"}),
                  "")
            << c.root;
    }
}

// Invalid UTF-8 and embedded NUL bytes are refused, in roots and in exclusions, for both access
// kinds, and the message names the offending parameter. The message prints the NUL as "\0". The
// last case shows the root is refused even when it also has a protected name.
TEST(AccessSection, PathsThatCannotReachSandboxExecUnchangedAreRefused) {
    const std::string bad_utf8 = "/qv-ws/\xff\xfe";
    // The explicit length of 10 keeps the NUL byte inside the string.
    const std::string with_nul("/qv-ws/a\0b", 10);
    struct Case {
        SeatbeltAccess access;
        SeatbeltAccessRoot root;
        std::string message;
    };
    const Case cases[] = {
        {SeatbeltAccess::Write, {abs("/qv-ws"), {abs(bad_utf8)}, {}},
         "refusing to build Seatbelt profile: path /qv-ws/\xEF\xBF\xBD\xEF\xBF\xBD for parameter "
         "WRITABLE_ROOT_0_EXCLUDED_0 is not valid UTF-8 and cannot be passed to sandbox-exec unchanged"},
        {SeatbeltAccess::Read, {abs("/qv-ws"), {abs(bad_utf8)}, {}},
         "refusing to build Seatbelt profile: path /qv-ws/\xEF\xBF\xBD\xEF\xBF\xBD for parameter "
         "READABLE_ROOT_0_EXCLUDED_0 is not valid UTF-8 and cannot be passed to sandbox-exec unchanged"},
        {SeatbeltAccess::Write, {abs("/qv-ws"), {abs(with_nul)}, {}},
         "refusing to build Seatbelt profile: path /qv-ws/a\\0b for parameter "
         "WRITABLE_ROOT_0_EXCLUDED_0 contains a NUL byte"},
        {SeatbeltAccess::Write, {abs(bad_utf8), {}, {}},
         "refusing to build Seatbelt profile: path /qv-ws/\xEF\xBF\xBD\xEF\xBF\xBD for parameter "
         "WRITABLE_ROOT_0 is not valid UTF-8 and cannot be passed to sandbox-exec unchanged"},
        {SeatbeltAccess::Read, {abs(bad_utf8), {}, {}},
         "refusing to build Seatbelt profile: path /qv-ws/\xEF\xBF\xBD\xEF\xBF\xBD for parameter "
         "READABLE_ROOT_0 is not valid UTF-8 and cannot be passed to sandbox-exec unchanged"},
        {SeatbeltAccess::Read, {abs(bad_utf8), {}, {".git"}},
         "refusing to build Seatbelt profile: path /qv-ws/\xEF\xBF\xBD\xEF\xBF\xBD for parameter "
         "READABLE_ROOT_0 is not valid UTF-8 and cannot be passed to sandbox-exec unchanged"},
    };
    for (const Case& c : cases) {
        auto section = build_seatbelt_access_policy(c.access, {c.root});
        ASSERT_FALSE(section.has_value()) << c.message;
        EXPECT_EQ(section.error(), c.message);
    }
}

// For each sub-path, every ancestor from its parent up to its root is collected, sorted and
// deduplicated. /qv-ws/a/b/.git adds /qv-ws/a/b, /qv-ws/a and /qv-ws, and /qv-elsewhere/x adds
// nothing because it lies outside /qv-other. Parameters are then numbered in that order. A
// non-UTF-8 path is refused with the same message used for access roots.
TEST(ProtectedAncestors, LeadFromEachRootToItsReadOnlyPaths) {
    const auto ancestors = protected_ancestors({
        {abs("/qv-ws"), {abs("/qv-ws/a/b/.git"), abs("/qv-ws/a/c")}},
        {abs("/qv-other"), {abs("/qv-elsewhere/x")}},
        {abs("/qv-ws/a"), {abs("/qv-ws/a/b/z")}},
    });
    EXPECT_EQ(ancestors, (std::vector<AbsolutePathBuf>{abs("/qv-ws"), abs("/qv-ws/a"), abs("/qv-ws/a/b")}));
    auto params = protected_ancestor_params(ancestors);
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(names(*params),
              (std::vector<std::string>{"PROTECTED_ANCESTOR_0", "PROTECTED_ANCESTOR_1", "PROTECTED_ANCESTOR_2"}));
    EXPECT_EQ(protected_ancestor_rule("PROTECTED_ANCESTOR_0"),
              "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param \"PROTECTED_ANCESTOR_0\"))))");
    auto refused = protected_ancestor_params({abs("/qv-\xff")});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "refusing to build Seatbelt profile: path /qv-\xEF\xBF\xBD for parameter PROTECTED_ANCESTOR_0 is not "
              "valid UTF-8 and cannot be passed to sandbox-exec unchanged");
}

using RootsWithSubpaths = std::vector<std::pair<AbsolutePathBuf, std::vector<AbsolutePathBuf>>>;

// Every ancestor of every sub-path walked up to its root, one by one: what
// protected_ancestors must answer, at any cost.
std::vector<AbsolutePathBuf> ancestors_walked_one_by_one(const RootsWithSubpaths& roots) {
    // std::set sorts and deduplicates, giving the same ordering protected_ancestors is expected to
    // return.
    std::set<AbsolutePathBuf> found;
    for (const auto& [root, subpaths] : roots) {
        for (const AbsolutePathBuf& subpath : subpaths) {
            // The climb stops at the first ancestor that fails starts_with(root), or once parent()
            // returns nothing above "/".
            for (auto at = subpath.parent(); at && at->starts_with(root); at = at->parent()) found.insert(*at);
        }
    }
    return {found.begin(), found.end()};
}

// n roots /qv-nested/a, /qv-nested/a/a, ..., each holding the .git of itself
// and of every root below it, as the writable-roots query reports nested roots.
RootsWithSubpaths nested_roots(std::size_t n) {
    // For n = 2 this gives /qv-nested/a holding a/.git and a/a/.git, and /qv-nested/a/a holding
    // only a/a/.git.
    RootsWithSubpaths roots;
    std::string dir = "/qv-nested";
    for (std::size_t i = 0; i < n; ++i) {
        dir += "/a";
        roots.push_back({abs(dir), {}});
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Root i gets n - i sub-paths, so there are n(n+1)/2 in total: 5050 when n is 100.
        for (std::size_t j = i; j < n; ++j) roots[i].second.push_back(roots[j].first.join(".git"));
    }
    return roots;
}

// The cases cover nesting in both orders, overlapping roots listed out of order, "/" as a root,
// and sub-paths outside their root or equal to a parent of it. Each case must match the
// brute-force walk exactly.
TEST(ProtectedAncestors, SameAsWalkingEveryChain) {
    struct Case {
        std::string name;
        RootsWithSubpaths roots;
    };
    // Reversing the list checks that the result does not depend on listing shallow roots first.
    RootsWithSubpaths deepest_first = nested_roots(12);
    std::reverse(deepest_first.begin(), deepest_first.end());
    const std::vector<Case> cases = {
        {"nested", nested_roots(12)},
        {"nested_deepest_first", deepest_first},
        {"overlapping_roots_in_any_order",
         {{abs("/qv-w/a/b"), {abs("/qv-w/a/b/c/d/e"), abs("/qv-w/a/b/x")}},
          {abs("/qv-w"), {abs("/qv-w/a/b/c/d/e"), abs("/qv-w/y/z")}},
          {abs("/qv-w/a/b/c"), {abs("/qv-w/a/b/c/d/e/f")}},
          {abs("/qv-w/a"), {abs("/qv-w/a/b/c/d/e/f"), abs("/qv-w/a")}}}},
        {"filesystem_root", {{abs("/qv-w/a"), {abs("/qv-w/a/b/c")}}, {abs("/"), {abs("/qv-w/a/b/c"), abs("/x")}}}},
        {"sub_paths_outside_their_root",
         {{abs("/qv-w/a"), {abs("/qv-elsewhere/b/c"), abs("/qv-w/ab/c"), abs("/qv-w")}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protected_ancestors(c.roots), ancestors_walked_one_by_one(c.roots)) << c.name;
    }
}

// Each root of a nested chain holds the read-only paths of every root below
// it. Walking each chain to its root looks at n * (n + 1) * (n + 2) / 6
// ancestors (171,700 for 100 roots, and the cube of the depth in bytes); the
// walks must share their upper parts instead, whichever way the roots are
// listed.
TEST(ProtectedAncestors, NestedRootsCostAboutOneLookUpPerSubPath) {
    // With 100 nested roots there are 5050 sub-paths, and the ancestors are exactly the 100 roots.
    // The bound is therefore 2 × 5050 + 100 = 10200 lookups, far below the 171,700 a separate walk
    // per chain would make.
    for (const bool deepest_first : {false, true}) {
        RootsWithSubpaths roots = nested_roots(100);
        if (deepest_first) std::reverse(roots.begin(), roots.end());
        std::size_t subpaths = 0;
        for (const auto& root : roots) subpaths += root.second.size();
        // protected_ancestors fills work through the pointer; the test reads only its lookups
        // counter.
        ProtectedAncestorsWork work;
        const auto ancestors = protected_ancestors(roots, &work);
        EXPECT_EQ(ancestors.size(), 100U);
        EXPECT_LE(work.lookups, 2 * subpaths + ancestors.size()) << "deepest first: " << deepest_first;
    }
}

}  // namespace
}  // namespace qv::sandboxing
