/*
 * Tests a path library: lexical normalisation, absolutising against the current directory or a
 * given base, home-directory expansion, the AbsolutePathBuf value type, canonicalisation that
 * keeps symbolic links, Windows device-prefix stripping and JSON parsing with a per-thread base.
 * ScopedEnv, ScopedCwd and the library's ScopedAbsolutePathHome and ScopedAbsolutePathBase guards
 * change state for one scope and undo it in their destructors, so each test's changes end with
 * that test. Most checks are table-driven and print the failing input so a failing row can be
 * found.
 */
#include "absolute_path/absolute_path.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/testing/scratch_dir.hpp"

namespace qv {
namespace {

using absolutize::absolutize_from;
using absolutize::normalize_path;

// Builds a path from text the tests know is absolute. A refusal is recorded as a non-fatal failure
// naming the input, which keeps the table-driven tests short.
AbsolutePathBuf abs(std::string_view path) {
    auto result = AbsolutePathBuf::from_absolute_path_checked(path);
    EXPECT_TRUE(result.has_value()) << path;
    return *result;
}

// Restores an environment variable when the test ends.
class ScopedEnv {
public:
    // The old value is copied into a std::string before setenv runs, because a later setenv may
    // invalidate the pointer that getenv returned. A null value unsets the variable, so a test can
    // model an absent variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // A variable that was absent at construction is unset again, not left set to an empty string.
    ~ScopedEnv() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; every caller passes a string
    // literal.
    const char* name_;
    std::optional<std::string> previous_;
};

// Changes the current directory for one test.
class ScopedCwd {
public:
    // previous_ is initialised before the constructor body calls chdir, so it holds the directory
    // that was current before the change. A failed chdir is reported but does not stop the test.
    explicit ScopedCwd(const std::string& dir) : previous_(std::filesystem::current_path()) {
        EXPECT_EQ(::chdir(dir.c_str()), 0);
    }
    // previous_ is absolute, so restoring it works even after the directory the test entered has
    // been removed.
    ~ScopedCwd() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// A fresh directory with its symbolic links resolved, removed afterwards.
class TempDir : public qv::test_support::ScratchDir {
public:
    // Tests compare library output directly with dir.path() and with paths built from it.
    TempDir() : qv::test_support::ScratchDir(std::filesystem::temp_directory_path(), "qv-abs") {}
};

// Repeated slashes collapse, "." is dropped and ".." removes one component. A ".." with nothing
// left to remove stays at the root for absolute input and is dropped for relative input. For
// example, "a/../../b" first removes "a", then drops the second "..", giving "b". An empty
// relative result becomes ".", and "..." and "..b" are ordinary names.
TEST(NormalizePath, LexicalForms) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"/", "/"},
        {"/a/", "/a"},
        {"/a/b/..", "/a"},
        {"/../a", "/a"},
        {"/a/./b/../c//", "/a/c"},
        {"/..", "/"},
        {"//a", "/a"},
        {"///a//b", "/a/b"},
        {"a/../../b", "b"},
        {"../x", "x"},
        {"", "."},
        {".", "."},
        {"./", "."},
        {"a/..", "."},
        {"./a/./b", "a/b"},
        {"/a/b/../../..", "/"},
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/c", "/a/..b/c"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_path(c.input), c.expected) << c.input;
}

// An absolute path ignores the base but is still normalised. For example, "../../.." onto
// "/base/a" removes "a", then "base", then stops at the root, giving "/".
TEST(AbsolutizeFrom, JoinsRelativePathsOntoTheBase) {
    struct Case {
        std::string_view path;
        std::string_view base;
        std::string_view expected;
    } cases[] = {
        {"", "/base", "/base"},
        {"x", "/base/", "/base/x"},
        {"x", "/base", "/base/x"},
        {"/abs/./y", "/base", "/abs/y"},
        {"../../..", "/base/a", "/"},
        {"a/../b", "/base", "/base/b"},
        {"x", "/", "/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(absolutize_from(c.path, c.base), c.expected) << c.path << " onto " << c.base;
    }
}

// The bare absolutize call and the non-checked constructors resolve relative text against the
// current directory. Absolute input is only normalised.
TEST(Absolutize, RelativePathsUseTheCurrentDirectory) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(absolutize::absolutize("").value(), dir.path());
    EXPECT_EQ(absolutize::absolutize("rel/./x/..").value(), dir / "rel");
    EXPECT_EQ(absolutize::absolutize("/abs/../y").value(), "/y");
    EXPECT_EQ(AbsolutePathBuf::from_absolute_path("rel").value().as_path(), dir / "rel");
    EXPECT_EQ(AbsolutePathBuf::try_from("rel/../other").value().as_path(), dir / "other");
}

// The directory is created, entered and then removed, in that order, so the current directory no
// longer exists. Removing it before chdir would make the chdir fail instead.
TEST(Absolutize, UnreadableCurrentDirectoryIsReportedOnlyForRelativeInput) {
    TempDir dir;
    std::string gone = dir / "gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
    ScopedCwd cwd(gone);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);

    auto relative = AbsolutePathBuf::from_absolute_path("x");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().io_kind(), IoErrorKind::NotFound);
    // message() is the outermost text, so this expects the bare operating-system description for
    // errno 2 with no added context.
    EXPECT_EQ(relative.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(canonicalize_preserving_symlinks("x").has_value());

    // Absolute input never reads the current directory, so it still works here. A path that does
    // not exist comes back in its logical form, not as an error.
    EXPECT_EQ(AbsolutePathBuf::from_absolute_path("/a/../b").value().as_path(), "/b");
    EXPECT_EQ(canonicalize_preserving_symlinks("/nonexistent-qv/x").value(), "/nonexistent-qv/x");
}

// Only a leading "~" on its own or "~/" is expanded. "~me", "~~", "~user/x" and a tilde later in
// the path stay as written. Slashes after "~" merge into one separator, but the rest of the path
// is not normalised, and "~/" keeps its trailing slash.
TEST(HomeExpansion, OverrideCellAndHomeVariable) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"~", "/Users/me"},
        {"~/", "/Users/me/"},
        {"~//docs", "/Users/me/docs"},
        {"~//etc", "/Users/me/etc"},
        {"~/a/../b", "/Users/me/a/../b"},  // expansion alone does not normalise
        {"~me", "~me"},
        {"~~", "~~"},
        {"~user/x", "~user/x"},
        {"x/~", "x/~"},
        {"", ""},
        {"/abs", "/abs"},
    };
    {
        ScopedEnv home("HOME", "/Users/me");
        for (const auto& c : cases) {
            EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory(c.input), c.expected) << c.input;
        }
    }
    {
        // The override wins over HOME and is used as it is.
        ScopedEnv home("HOME", "/elsewhere");
        // The override replaces HOME completely, so the same table gives the same results.
        ScopedAbsolutePathHome override_home(std::string("/Users/me"));
        for (const auto& c : cases) {
            EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory(c.input), c.expected) << c.input;
        }
    }
    {
        // With a home of "/h/", "~/x" gets no doubled slash, while "~" returns the home exactly as
        // given.
        ScopedAbsolutePathHome override_home(std::string("/h/"));
        EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory("~/x"), "/h/x");
        EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory("~"), "/h/");
    }
}

// Byte 0xff makes the text invalid UTF-8, so it is returned unchanged even though it starts with
// "~/".
TEST(HomeExpansion, InvalidUtf8IsLeftAlone) {
    ScopedAbsolutePathHome override_home(std::string("/Users/me"));
    const std::string bad = std::string("~/\xff");
    EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory(bad), bad);
}

// An empty HOME counts as unusable, and expansion falls back to the account entry for the real
// user id.
TEST(HomeExpansion, EmptyHomeFallsBackToTheAccountEntry) {
    ScopedEnv home("HOME", "");
    // The expectation comes from the account entry itself, so an account whose
    // home is "/" or that has none is judged as exactly as any other.
    const struct passwd* account = ::getpwuid(::getuid());
    // A null entry and a null pw_dir both count as "no home". Then "~/x" stays unexpanded. A home
    // of "/" gives "/x", and "/home/u" gives "/home/u/x".
    const std::string account_home = account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "";
    const std::string expected = account_home.empty()        ? std::string("~/x")
                                 : account_home.ends_with('/') ? account_home + "x"
                                                               : account_home + "/x";
    EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory("~/x"), expected);
}

TEST(HomeExpansion, EmptyOverrideIsJoinedWithoutASeparator) {
    // An empty base gets no "/" of its own, as everywhere paths are joined.
    ScopedAbsolutePathHome override_home(std::string(""));
    EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory("~/x"), "x");
    EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory("~//x"), "x");
    EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory("~/"), "");
    EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory("~"), "");
    // The inner guard takes effect while the outer one is still live. Joining "/" and "x" gives
    // "/x", not "//x".
    ScopedAbsolutePathHome root_home(std::string("/"));
    EXPECT_EQ(AbsolutePathBuf::maybe_expand_home_directory("~/x"), "/x");
}

// Checked construction expands "~" and then insists on an absolute result, with no fallback to the
// current directory. Each refusal carries the original input and is an InvalidInput I/O error with
// no context added, which is why outermost_io_kind is tested.
TEST(AbsolutePathBuf, CheckedConstructionRefusesRelativePaths) {
    ScopedAbsolutePathHome override_home(std::string("/Users/me"));
    struct Case {
        std::string_view input;
        std::optional<std::string_view> expected;  // none: refused
    } cases[] = {
        {"/a/./b//", "/a/b"},
        {"~/x/../y", "/Users/me/y"},
        {"~", "/Users/me"},
        {"rel", std::nullopt},
        {"", std::nullopt},
        {"~me/x", std::nullopt},
        {"./a", std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = AbsolutePathBuf::from_absolute_path_checked(c.input);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << c.input;
            EXPECT_EQ(result->as_path(), *c.expected);
        } else {
            ASSERT_FALSE(result.has_value()) << c.input;
            EXPECT_EQ(result.error().message(), fmt::format("path is not absolute: {}", c.input));
            EXPECT_EQ(result.error().outermost_io_kind(), IoErrorKind::InvalidInput);
        }
    }
}

// The invalid byte appears in the message as the UTF-8 replacement character.
TEST(AbsolutePathBuf, CheckedRefusalShowsTheArgumentLossily) {
    auto result = AbsolutePathBuf::from_absolute_path_checked("a\xff");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "path is not absolute: a\xEF\xBF\xBD");
}

// Passing nullopt clears any override, so HOME is read.
TEST(AbsolutePathBuf, UnsetOverrideFallsBackToHome) {
    ScopedAbsolutePathHome override_home(std::nullopt);
    ScopedEnv home("HOME", "/Users/me");
    EXPECT_EQ(AbsolutePathBuf::from_absolute_path("~/x").value().as_path(), "/Users/me/x");
}

// resolve_path_against_base and join must agree on every row. "~/" is expanded before joining,
// "~user" is an ordinary relative name, and ".." stops at the root.
TEST(AbsolutePathBuf, ResolveAgainstBase) {
    ScopedAbsolutePathHome override_home(std::string("/Users/me"));
    const AbsolutePathBuf base = abs("/w");
    struct Case {
        std::string_view path;
        std::string_view expected;
    } cases[] = {
        {"relative/dir", "/w/relative/dir"},
        {"", "/w"},
        {"../..", "/"},
        {"/etc/./x", "/etc/x"},
        {"~/x", "/Users/me/x"},
        {"~user", "/w/~user"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AbsolutePathBuf::resolve_path_against_base(c.path, base).as_path(), c.expected) << c.path;
        EXPECT_EQ(base.join(c.path).as_path(), c.expected) << c.path;
    }
}

// The root has no parent, no file name and no components; components never include the root
// itself.
TEST(AbsolutePathBuf, ParentAndFileName) {
    EXPECT_FALSE(abs("/").parent().has_value());
    EXPECT_FALSE(abs("/").file_name().has_value());
    EXPECT_EQ(abs("/a").parent()->as_path(), "/");
    EXPECT_EQ(abs("/a/b").parent()->as_path(), "/a");
    EXPECT_EQ(abs("/a/b").file_name(), "b");
    EXPECT_EQ(abs("/a/b/c").components(), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(abs("/").components().empty());
}

// Prefixes match whole components, so "/ab" and "/a-b/c" are not under "/a". strip_prefix returns
// the remainder without a leading slash, or "" when the paths are equal. starts_with is true
// exactly when strip_prefix returns a value.
TEST(AbsolutePathBuf, PrefixesAreComponentWise) {
    struct Case {
        std::string_view path;
        std::string_view base;
        std::optional<std::string_view> rest;
    } cases[] = {
        {"/a/b", "/a", "b"},
        {"/a/b", "/", "a/b"},
        {"/", "/", ""},
        {"/a/b", "/a/b", ""},
        {"/ab", "/a", std::nullopt},
        {"/a", "/a/b", std::nullopt},
        {"/a-b/c", "/a", std::nullopt},
        {"/a/b/c", "/a/b", "c"},
    };
    for (const auto& c : cases) {
        const AbsolutePathBuf path = abs(c.path);
        const AbsolutePathBuf base = abs(c.base);
        EXPECT_EQ(path.strip_prefix(base), c.rest) << c.path << " under " << c.base;
        EXPECT_EQ(path.starts_with(base), c.rest.has_value()) << c.path << " under " << c.base;
    }
}

// Comparison goes component by component. "/a/b" sorts before "/a-b" because "a" is less than
// "a-b", even though plain byte order would put "/a-b" first, since '-' (0x2D) is less than '/'
// (0x2F).
TEST(AbsolutePathBuf, OrderingIsComponentWise) {
    EXPECT_LT(abs("/a/b"), abs("/a-b"));
    EXPECT_LT(abs("/a"), abs("/a/b"));
    EXPECT_LT(abs("/"), abs("/a"));
    EXPECT_LT(abs("/a/z"), abs("/b"));
    // Bytes above 0x7f sort after ASCII, as unsigned bytes do.
    EXPECT_LT(abs("/a"), abs("/\xc3\xa9"));
    // Comparison uses the normalised form, so extra and trailing slashes do not matter.
    EXPECT_EQ(abs("/a/b") <=> abs("/a//b/"), std::strong_ordering::equal);

    // "/a/b/c" comes before "/a-b" because "a" is less than "a-b", and "/a-b" comes before "/a.b"
    // because '-' (0x2D) is less than '.' (0x2E).
    std::set<AbsolutePathBuf> ordered{abs("/a-b"), abs("/a/b"), abs("/a"), abs("/a.b"), abs("/"), abs("/a/b/c")};
    std::vector<std::string> seen;
    for (const auto& path : ordered) seen.push_back(path.as_path());
    EXPECT_EQ(seen, (std::vector<std::string>{"/", "/a", "/a/b", "/a/b/c", "/a-b", "/a.b"}));
}

TEST(AbsolutePathBuf, HashAndEqualityFollowTheNormalForm) {
    EXPECT_EQ(abs("/a/./b"), abs("/a/b/"));
    EXPECT_EQ(std::hash<AbsolutePathBuf>{}(abs("/a/./b")), std::hash<AbsolutePathBuf>{}(abs("/a/b")));
    EXPECT_NE(abs("/a/b"), abs("/a-b"));
    // Formatting replaces invalid bytes with the replacement character, while as_path returns the
    // stored bytes unchanged.
    EXPECT_EQ(fmt::format("{}", abs("/x\xff")), "/x\xEF\xBF\xBD");
    EXPECT_EQ(abs("/x\xff").as_path(), "/x\xff");
}

// "link" is a directory link to "real", and "flink" is a file link inside "real". When any link
// lies on the path, the normalised lexical form is returned. Without links, the real path is
// returned. A missing path gives its normalised logical form.
TEST(CanonicalizePreservingSymlinks, NestedLinksKeepTheLogicalPath) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real/sub");
    std::ofstream(dir / "real/sub/f") << "x";
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    std::filesystem::create_symlink(dir / "real/sub/f", dir / "real/flink");

    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        // A link at depth two or more on the way: the lexical form stands.
        {dir / "link/sub/f", dir / "link/sub/f"},
        {dir / "link", dir / "link"},
        {dir / "real/flink", dir / "real/flink"},
        // No link on the way: resolved (and normalised) as usual.
        {dir / "real/sub/../sub/f", dir / "real/sub/f"},
        // Missing paths give their logical form.
        {dir / "real/missing/../x", dir / "real/x"},
        {dir / "link/missing", dir / "link/missing"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalize_preserving_symlinks(c.input).value(), c.expected) << c.input;
}

TEST(CanonicalizePreservingSymlinks, LinksDirectlyBelowTheRootAreResolved) {
    struct stat info {};
    // The test is skipped where /bin is not a symbolic link, because the check needs a link that
    // sits one component below the root.
    if (::lstat("/bin", &info) != 0 || !S_ISLNK(info.st_mode)) GTEST_SKIP() << "/bin is not a symbolic link here";
    // realpath with a null buffer allocates the result, so it is copied and then freed with free.
    char* real = ::realpath("/bin", nullptr);
    ASSERT_NE(real, nullptr);
    const std::string target = real;
    std::free(real);
    EXPECT_EQ(canonicalize_preserving_symlinks("/bin").value(), target);
    EXPECT_EQ(canonicalize_preserving_symlinks("/bin/missing-qv").value(), "/bin/missing-qv");
}

TEST(CanonicalizePreservingSymlinks, RelativeAndHomePaths) {
    TempDir dir;
    std::filesystem::create_directories(dir / "d");
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(canonicalize_preserving_symlinks("d/../d").value(), dir / "d");
    ScopedAbsolutePathHome home(dir.path());
    // realpath sees "~/d" literally and fails, so the logical form is returned.
    EXPECT_EQ(canonicalize_preserving_symlinks("~/d").value(), dir / "d");
    // A string with an embedded NUL is returned whole, all four bytes, not cut at the NUL.
    EXPECT_EQ(canonicalize_preserving_symlinks(std::string("/a\0b", 4)).value(), std::string("/a\0b", 4));
}

// Only "\\?\" or "\\.\" followed by an upper-case "UNC\" or by a letter, a colon and a separator
// is stripped. The UNC form becomes "\\" plus the rest. A bare "C:", a digit drive, volume names,
// lower-case "unc", plain paths and empty text give nullopt.
TEST(NormalizeWindowsDevicePath, StripsDevicePrefixes) {
    struct Case {
        std::string_view input;
        std::optional<std::string_view> expected;
    } cases[] = {
        {R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
        {R"(\\.\UNC\server\share)", R"(\\server\share)"},
        {R"(\\?\UNC\)", R"(\\)"},
        {R"(\\.\C:\x)", R"(C:\x)"},
        {R"(\\?\c:/x)", "c:/x"},
        {R"(\\?\C:\)", R"(C:\)"},
        {R"(\\?\C:)", std::nullopt},
        {R"(\\?\1:\x)", std::nullopt},
        {R"(\\?\Volume{id}\x)", std::nullopt},
        {R"(\\?\unc\server\share)", std::nullopt},
        {R"(C:\x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_windows_device_path(c.input), c.expected) << c.input;
}

// With no base set, "~/x" is refused even though a home override is live. Only text that is
// already absolute is accepted, and the error is a plain string.
TEST(JsonPathElement, WithoutBaseOnlyAbsoluteTextIsAccepted) {
    ScopedAbsolutePathHome home(std::string("/Users/me"));
    struct Case {
        std::string_view text;
        std::optional<std::string_view> expected;
    } cases[] = {
        {"/a/../b", "/b"},
        {"/", "/"},
        {"relative/dir", std::nullopt},
        {"~/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = absolute_path_from_json_string(c.text);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << c.text;
            EXPECT_EQ(result->as_path(), *c.expected);
        } else {
            ASSERT_FALSE(result.has_value()) << c.text;
            EXPECT_EQ(result.error(), "AbsolutePathBuf deserialized without a base path");
        }
    }
}

// Base guards nest: the inner base applies inside its scope, and the outer one comes back when it
// ends. With a base set, "~/x" expands against home and empty text yields the base.
TEST(JsonPathElement, BaseCellResolvesRelativeText) {
    ScopedAbsolutePathHome home(std::string("/Users/me"));
    {
        ScopedAbsolutePathBase base(std::string("/w"));
        EXPECT_EQ(absolute_path_from_json_string("relative/dir")->as_path(), "/w/relative/dir");
        EXPECT_EQ(absolute_path_from_json_string("~/x")->as_path(), "/Users/me/x");
        EXPECT_EQ(absolute_path_from_json_string("")->as_path(), "/w");
        EXPECT_EQ(absolute_path_from_json_string("/a/./b")->as_path(), "/a/b");
        {
            ScopedAbsolutePathBase inner(std::string("/v"));
            EXPECT_EQ(absolute_path_from_json_string("x")->as_path(), "/v/x");
        }
        EXPECT_EQ(absolute_path_base(), "/w");
        // The cell belongs to this thread only.
        std::optional<std::string> seen_elsewhere = std::string("unset");
        // seen_elsewhere starts as a non-empty value, so the nullopt expected below can only come
        // from the new thread's own empty cell.
        std::thread([&] { seen_elsewhere = absolute_path_base(); }).join();
        EXPECT_EQ(seen_elsewhere, std::nullopt);
    }
    // Once the outermost guard ends, the cell is empty again and relative text is refused.
    EXPECT_EQ(absolute_path_base(), std::nullopt);
    EXPECT_FALSE(absolute_path_from_json_string("x").has_value());
}

}  // namespace
}  // namespace qv
