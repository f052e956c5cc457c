/*
 * Checks PathUri end to end. It covers building URIs from absolute POSIX paths and the opaque
 * form, BAD_PATH_URI_PREFIX plus unpadded base64url of the path bytes, used when a plain file URL
 * would name another path. It also covers parsing and its ordered refusals, host and drive-letter
 * normalisation, conversion back to paths, join and join_descendant, prefix tests, equality, and
 * parent and depth. Most tests walk a table of cases under SCOPED_TRACE so that a failure names
 * its input, and one joins random texts from a fixed seed, so its cases repeat on every run.
 */
#include "path_uri/path_uri.hpp"

#include <random>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qv {
namespace {

using namespace std::string_literals;
using Kind = PathUriParseError::Kind;

using path_uri_test::invalid_on;
using path_uri_test::uri;

// Records a test failure when the text is refused as an absolute path, then returns the parsed
// path.
AbsolutePathBuf abs(std::string_view text) {
    auto path = AbsolutePathBuf::from_absolute_path_checked(text);
    EXPECT_TRUE(path.has_value());
    return *path;
}

// On a target that is neither Apple nor Linux the body is empty and the test passes.
TEST(PathUriTargetOs, NamesTheBuildTarget) {
#if defined(__APPLE__)
    EXPECT_EQ(PATH_URI_TARGET_OS, "macos");
#elif defined(__linux__)
    EXPECT_EQ(PATH_URI_TARGET_OS, "linux");
#endif
}

TEST(PathUriFromAbsPath, EncodesEachComponent) {
    struct Case {
        std::string path;
        std::string text;
    };
    // Bytes that would change the URL's meaning or are not printable ASCII are escaped, while '|',
    // '^', '[', ']', ':' and '@' stay. "%2e%2e" has its '%' escaped, so it never reads back as
    // "..". A "c:" after the first component, or "cc:" first, is no drive.
    const Case cases[] = {
        {"/", "file:///"},
        {"/Users/me/My Files/a#b", "file:///Users/me/My%20Files/a%23b"},
        {"/tmp/100%", "file:///tmp/100%25"},
        {"/tmp/\xc3\xa9", "file:///tmp/%C3%A9"},
        {"/a\\b", "file:///a%5Cb"},
        {"/a/%2e%2e/b", "file:///a/%252e%252e/b"},
        {"/q?x/\"<>`{}", "file:///q%3Fx/%22%3C%3E%60%7B%7D"},
        {"/tab\there/del\x7f", "file:///tab%09here/del%7F"},
        {"/a|b/c^d/e'f/g[h]/i:j@k", "file:///a|b/c^d/e'f/g[h]/i:j@k"},
        {"/x/c:", "file:///x/c:"},
        {"/cc:/x", "file:///cc:/x"},
        {"/c%3a", "file:///c%253a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto u = PathUri::from_abs_path(abs(c.path));
        EXPECT_EQ(u.as_str(), c.text);
        // Every case here reads as POSIX and plain, so none of them falls back to the opaque form.
        EXPECT_EQ(u.infer_path_convention(), PathConvention::Posix);
        EXPECT_FALSE(u.is_opaque());
        // The text reads back as the same URI.
        EXPECT_EQ(uri(u.as_str()), u);
        auto back = u.to_abs_path();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->as_path(), c.path);
    }
}

// Paths a plain URL cannot hold, or whose URL would read as Windows, take the
// opaque form and still come back unchanged.
TEST(PathUriFromAbsPath, FallsBackToTheOpaqueForm) {
    // A first component of one letter plus ':' or '|' would read back as a Windows drive, so each
    // of these paths takes the opaque form.
    const std::string cases[] = {"/c:/x", "/C:", "/c|", "/Z|/y", "/z:"};
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        auto u = PathUri::from_abs_path(abs(path));
        EXPECT_EQ(u.as_str(), std::string(BAD_PATH_URI_PREFIX) + base64_url_encode(path));
        EXPECT_TRUE(u.is_opaque());
        EXPECT_EQ(u.opaque_path_bytes(), path);
        // The opaque bytes begin with '/' followed by a non-NUL byte, so is_windows_opaque_bytes
        // says no and they read as POSIX.
        EXPECT_EQ(u.infer_path_convention(), PathConvention::Posix);
        // An opaque URI has no segments to walk, hence no depth and no parent.
        EXPECT_EQ(u.lexical_depth(), std::nullopt);
        EXPECT_EQ(u.parent(), std::nullopt);
        auto back = u.to_abs_path();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->as_path(), path);
        EXPECT_EQ(uri(u.as_str()), u);
    }
}

// A NUL byte is in no real path: a C call would read the path only up to it.
// Such a path still has a URI that compares, but no path comes back from it.
TEST(PathUriOpaque, NulPathRelatesOnlyToItself) {
    // The s suffix keeps the NUL inside the literal; a plain literal would end at 'a'.
    auto u = PathUri::from_abs_path(abs("/a\0b"s));
    EXPECT_EQ(u.as_str(), "file:///%00/bad/path/L2EAYg");
    EXPECT_EQ(u.opaque_path_bytes(), "/a\0b"s);
    auto back = u.to_abs_path();
    ASSERT_FALSE(back.has_value()) << back->as_path();
    // The refusal's message names the URI's own text through invalid_on.
    EXPECT_EQ(back.error().message(), invalid_on("file:///%00/bad/path/L2EAYg"));
    EXPECT_EQ(u.lexical_depth(), std::nullopt);
    // It is its own prefix, but it neither prefixes nor is prefixed by a plain URI.
    EXPECT_TRUE(u.starts_with(u));
    EXPECT_FALSE(u.starts_with(uri("file:///")));
    EXPECT_FALSE(uri("file:///a").starts_with(u));
    // A relative join onto an opaque base fails with InvalidFileUriPath, naming the base.
    auto joined = u.join("x");
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind(), Kind::InvalidFileUriPath);
    EXPECT_EQ(joined.error().message(), invalid_on("file:///%00/bad/path/L2EAYg"));
    // An absolute path replaces even an opaque base.
    auto replaced = u.join("/etc");
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->as_str(), "file:///etc");
}

TEST(PathUriOpaque, DecodeRefusesAnythingButTheExactForm) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"file:///%00/bad/path/", std::nullopt},        // the bare prefix
        {"file:///%00/bad/path/L2EAYg", "/a\0b"s},
        {"file:///%00/bad/path/L2EAYg==", std::nullopt},  // padding
        {"file:///%00/bad/path/L2EA/Yg", std::nullopt},   // a "/"
        {"file:///%00/bad/path/L2EAYh", std::nullopt},    // non-zero trailing bits
        {"file:///%00/bad/path/L2EA+g", std::nullopt},    // standard alphabet
        {"file:///%00/bad/path/L", std::nullopt},         // impossible length
        {"file:///%00/bad/path/Lw", "/"},
        {"file:///%00/bad/pathX/Lw", std::nullopt},
        {"file:///x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // decode_bad_path_uri accepts only the exact prefix followed by non-empty, unpadded
        // base64url with zero trailing bits. A single character carries fewer than eight bits,
        // hence the impossible length.
        EXPECT_EQ(decode_bad_path_uri(c.text), c.bytes);
    }
}

TEST(PathUriBase64, RoundTripsEveryLength) {
    std::string bytes;
    // Lengths 0 to 39 cover every remainder modulo 3; the bytes start at 0xF7 and step by 13,
    // wrapping within char, so high bytes are included.
    for (int i = 0; i < 40; ++i) {
        auto encoded = base64_url_encode(bytes);
        EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64_url_decode(encoded), bytes);
        bytes += static_cast<char>(0xF7 + i * 13);
    }
    // Two bytes give three characters with no padding, and '-' and '_' stand where the standard
    // alphabet has '+' and '/'.
    EXPECT_EQ(base64_url_encode("\xfb\xff"), "-_8");
}

TEST(PathUriValidation, RefusalsInOrder) {
    struct Case {
        std::string text;
        Kind kind;
        std::string message;
        std::string debug;
    };
    // An empty "?" or "#" still counts as a query or fragment. "?a#b" reports the query, so the
    // query is checked first, and the scheme appears lowercased in the message.
    const Case cases[] = {
        {"urn:x", Kind::UnsupportedScheme, "unsupported path URI scheme `urn`", "UnsupportedScheme(\"urn\")"},
        {"HTTP://h/x", Kind::UnsupportedScheme, "unsupported path URI scheme `http`", "UnsupportedScheme(\"http\")"},
        {"file:///x?", Kind::QueryNotAllowed, "query parameters are not allowed in path URIs", "QueryNotAllowed"},
        {"file:///x?a#b", Kind::QueryNotAllowed, "query parameters are not allowed in path URIs", "QueryNotAllowed"},
        {"file:///x#", Kind::FragmentNotAllowed, "fragments are not allowed in path URIs", "FragmentNotAllowed"},
        {"file:///a%00b", Kind::InvalidFileUriPath, invalid_on("file:///a%00b"),
         "InvalidFileUriPath { path: \"file:///a%00b\" }"},
        {"file:///%00/bad/path/L2EAYg==", Kind::InvalidFileUriPath, invalid_on("file:///%00/bad/path/L2EAYg=="),
         "InvalidFileUriPath { path: \"file:///%00/bad/path/L2EAYg==\" }"},
        {"/x", Kind::InvalidUri, "invalid URI: relative URL without a base", "InvalidUri(RelativeUrlWithoutBase)"},
        {"file://user@host/x", Kind::InvalidUri, "invalid URI: invalid domain character",
         "InvalidUri(InvalidDomainCharacter)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = PathUri::parse(c.text);
        ASSERT_FALSE(parsed.has_value()) << parsed->as_str();
        EXPECT_EQ(parsed.error().kind(), c.kind);
        EXPECT_EQ(parsed.error().message(), c.message);
        EXPECT_EQ(parsed.error().debug(), c.debug);
        // Only a refusal from the URL reader itself carries the underlying file_url error as its
        // source.
        EXPECT_EQ(parsed.error().source().has_value(), c.kind == Kind::InvalidUri);
    }
}

// URLs built by hand reach the checks a parsed file URL never trips.
TEST(PathUriValidation, CredentialsAndPortsOfBuiltUrls) {
    // A Url filled in by hand skips the parser, so the credential and port checks are reached.
    file_url::Url url;
    url.scheme = "file";
    url.host = "";
    url.path = {"x"};
    url.username = "me";
    EXPECT_EQ(PathUri::try_from(url).error().message(), "credentials are not allowed in path URIs");
    url.username.clear();
    // A present but empty password counts as credentials, just as a non-empty username does.
    url.password = "";
    EXPECT_EQ(PathUri::try_from(url).error().kind(), Kind::CredentialsNotAllowed);
    url.password.reset();
    // With both a port and a query set, the message names the port, so ports are checked first.
    url.port = 21;
    url.query = "q";
    EXPECT_EQ(PathUri::try_from(url).error().message(), "ports are not allowed in path URIs");
    url.port.reset();
    url.host = "localhost";
    url.query.reset();
    EXPECT_EQ(PathUri::try_from(url)->as_str(), "file:///x");
}

TEST(PathUriValidation, NormalisesHostAndDriveLetter) {
    struct Case {
        std::string text;
        std::string result;
        std::optional<PathConvention> convention;
    };
    const Case cases[] = {
        {"file://localhost/x", "file:///x", PathConvention::Posix},
        {"file://LocalHost/x", "file:///x", PathConvention::Posix},
        {"file:///c:/x", "file:///C:/x", PathConvention::Windows},
        {"file:///c%3a/x", "file:///C%3a/x", PathConvention::Windows},
        {"file:///c|/x", "file:///C:/x", PathConvention::Windows},
        {"file:////c:/x", "file:////C:/x", PathConvention::Windows},
        {"file:///D%3A", "file:///D%3A", PathConvention::Windows},
        {"file://Server/Share", "file://server/Share", PathConvention::Windows},
        {"file://server/c:/x", "file://server/c:/x", PathConvention::Windows},
        {"file:///cc:/x", "file:///cc:/x", PathConvention::Posix},
        {"file:///1:/x", "file:///1:/x", PathConvention::Posix},
        {"file:///a/c:", "file:///a/c:", PathConvention::Posix},
        {"file:", "file:///", PathConvention::Posix},
        {"file:///100%", "file:///100%", PathConvention::Posix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = uri(c.text);
        EXPECT_EQ(u.as_str(), c.result);
        EXPECT_EQ(u.infer_path_convention(), c.convention);
    }
}

TEST(PathUriToAbsPath, DecodesOrRefuses) {
    struct Case {
        std::string text;
        std::optional<std::string> path;  // none: refused
    };
    // "%2F" decodes to a separator before the path is normalised, so "a%2F..%2Fb" folds to "/b",
    // and "%FF" gives the raw byte. A host or a drive has no POSIX path, so those are refused.
    const Case cases[] = {
        {"file:///a%2Fb", "/a/b"},
        {"file:///a/./b/", "/a/b"},
        {"file:///a//b", "/a/b"},
        {"file:///a%2F..%2Fb", "/b"},
        {"file:///%C3%A9", "/\xc3\xa9"},
        {"file:///%FF", "/\xff"},
        {"file:///", "/"},
        {"file://server/x", std::nullopt},
        {"file:///C:/x", std::nullopt},
        // Opaque text whose bytes are not a normalised absolute path.
        {std::string(BAD_PATH_URI_PREFIX) + base64_url_encode("/a/../b"), std::nullopt},
        {std::string(BAD_PATH_URI_PREFIX) + base64_url_encode("rel"), std::nullopt},
        {std::string(BAD_PATH_URI_PREFIX) + base64_url_encode("/plain"), std::nullopt},
        // Opaque text whose bytes hold a NUL: "/etc/passwd", a NUL and "x".
        {"file:///%00/bad/path/L2V0Yy9wYXNzd2QAeA", std::nullopt},
        {std::string(BAD_PATH_URI_PREFIX) + base64_url_encode("/c:\0"s), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = uri(c.text);
        auto path = u.to_abs_path();
        if (c.path) {
            ASSERT_TRUE(path.has_value()) << path.error().message();
            EXPECT_EQ(path->as_path(), *c.path);
        } else {
            ASSERT_FALSE(path.has_value());
            // Every refusal names the URI's text and has the io kind InvalidInput.
            EXPECT_EQ(path.error().message(), invalid_on(u.as_str()));
            EXPECT_EQ(path.error().io_kind(), IoErrorKind::InvalidInput);
        }
    }
}

TEST(PathUriJoin, ResolvesAgainstTheBase) {
    struct Case {
        std::string base;
        std::string path;
        std::string result;
    };
    // A backslash is no separator and is escaped, and a '%' is escaped too, so "a%2Fb" stays one
    // segment. ".." stops at the root, and trailing slashes vanish. "/c:/x" takes the opaque form,
    // while "/c:/../x" folds first and stays plain.
    const Case cases[] = {
        {"file:///w", "a/./b//c/", "file:///w/a/b/c"},
        {"file:///w", "../../..", "file:///"},
        {"file:///w", "/etc", "file:///etc"},
        {"file:///w", "/a/../b/./c", "file:///b/c"},
        {"file:///w", "x\\y", "file:///w/x%5Cy"},
        {"file:///w", "a%2Fb", "file:///w/a%252Fb"},
        {"file:///w", "", "file:///w"},
        {"file:///w/", "x", "file:///w/x"},
        {"file:///w/", "..", "file:///"},
        {"file:///", "a b#c", "file:///a%20b%23c"},
        {"file:///", "..", "file:///"},
        {"file:///w", "\xc3\xa9", "file:///w/%C3%A9"},
        {"file:///w", "~", "file:///w/~"},
        {"file:///w", "/c:/x", std::string(BAD_PATH_URI_PREFIX) + base64_url_encode("/c:/x")},
        {"file:///w", "/c:/../x", "file:///x"},  // folded before the convention is read
        {"file:///%00/bad/path/L2EAYg", "/etc", "file:///etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.path);
        auto joined = uri(c.base).join(c.path);
        ASSERT_TRUE(joined.has_value()) << joined.error().message();
        EXPECT_EQ(joined->as_str(), c.result);
    }
}

// A relative text joined onto a POSIX URI names the POSIX path that the lexical
// join gives, even where that path's first component reads as a drive letter
// (then the URI is opaque) or the base holds empty segments.
TEST(PathUriJoin, OntoAPosixBaseGivesThePosixPath) {
    struct Case {
        std::string base;
        std::string path;
        std::string joined;  // the path that comes back
        bool opaque;
    };
    const Case cases[] = {
        {"file:///", "C:/x", "/C:/x", true},
        {"file:///", "c|", "/c|", true},
        {"file:///", "c:", "/c:", true},
        {"file:///", "Z|/y/", "/Z|/y", true},
        {"file:///x", "../C:/y", "/C:/y", true},
        {"file:///x/y", "../../c|/../d:", "/d:", true},
        {"file:///x", "../C:/..", "/", false},
        {"file:///x", "C:/y", "/x/C:/y", false},
        {"file:///", "cc:/x", "/cc:/x", false},
        {"file:///", "1:/x", "/1:/x", false},
        // ".." climbs past empty segments to the segment before them.
        {"file:///a//b", "../..", "/", false},
        {"file:///a//b", "../../x", "/x", false},
        {"file:///a//b/", "..", "/a", false},
        {"file:///a//b", "../../C:", "/C:", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.path);
        auto joined = uri(c.base).join(c.path);
        ASSERT_TRUE(joined.has_value()) << joined.error().message();
        EXPECT_EQ(joined->infer_path_convention(), PathConvention::Posix) << joined->as_str();
        EXPECT_EQ(joined->is_opaque(), c.opaque) << joined->as_str();
        auto back = joined->to_abs_path();
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(back->as_path(), c.joined);
        // The joined URI equals the one built from the expected path, so join and from_abs_path
        // agree on when to go opaque.
        EXPECT_EQ(*joined, PathUri::from_abs_path(abs(c.joined)));
    }
}

// Random relative texts of pieces that read as drive letters, dots and
// escapes, joined onto POSIX bases: the result is a POSIX URI whose path is
// the lexical join of the base's path and the text.
TEST(PathUriJoin, RandomJoinsOntoPosixBasesStayPosix) {
    // Some bases look drive-like, yet each reads as POSIX, which the assertion at the top of the
    // loop checks before any join.
    const std::string_view bases[] = {"file:///", "file:///x", "file:///x/y", "file:///a//b/", "file:///c:x",
                                      "file:///%63:", "file:///w/C:", "file:///cc:/d"};
    const std::string_view pieces[] = {"..", ".", "", "c:", "C:", "c|", "Z|", "c%3A", "a", "b\\c", "%2F", "~",
                                       "x y", "\xc3\xa9", "1:"};
    // The fixed seed 41 makes the same 10000 texts come out on every run.
    std::mt19937 random(41);
    std::size_t opaque = 0;
    for (int i = 0; i < 10000; ++i) {
        const auto base = uri(bases[random() % std::size(bases)]);
        std::string text(pieces[random() % std::size(pieces)]);
        // Each text has one to four pieces joined by '/'.
        for (auto more = random() % 4; more > 0; --more) {
            text += '/';
            text += pieces[random() % std::size(pieces)];
        }
        SCOPED_TRACE(base.as_str() + " + " + text);
        ASSERT_EQ(base.infer_path_convention(), PathConvention::Posix);
        auto joined = base.join(text);
        ASSERT_TRUE(joined.has_value()) << joined.error().message();
        EXPECT_EQ(joined->infer_path_convention(), PathConvention::Posix) << joined->as_str();
        auto back = joined->to_abs_path();
        ASSERT_TRUE(back.has_value()) << joined->as_str();
        // The expected path is what absolutize::absolutize_from gives for the text against the
        // base's path.
        EXPECT_EQ(back->as_path(), absolutize::absolutize_from(text, base.to_abs_path()->as_path()));
        opaque += joined->is_opaque() ? 1 : 0;
    }
    // More than 100 opaque results show that drive-like first components were actually reached.
    EXPECT_GT(opaque, 100u);
}

// A POSIX path text gets the URI of its normal form, opaque or not, and that
// form comes back from it; a text with a NUL byte gets none.
TEST(PathUriFromNativePath, PosixTextsComeBackInTheirNormalForm) {
    struct Case {
        std::string text;
        std::optional<std::string> path;  // none: no URI
        bool opaque;
    };
    // Trailing slashes, "." and doubled separators fold away, a leading "//" included. Opacity
    // depends on the folded first component ("/a/../C:/x" is opaque, "/C:/.." is not), and a NUL
    // anywhere gives no URI.
    const Case cases[] = {
        {"/C:/x", "/C:/x", true},
        {"/C:/x/", "/C:/x", true},
        {"/C:/x//", "/C:/x", true},
        {"/C:/./x", "/C:/x", true},
        {"/c:/x/./", "/c:/x", true},
        {"//C:/x", "/C:/x", true},
        {"/C:/", "/C:", true},
        {"/c|/x/", "/c|/x", true},
        {"/a/../C:/x", "/C:/x", true},
        {"/C:/..", "/", false},
        {"/a//b/./c/", "/a/b/c", false},
        {"/a\0b"s, std::nullopt, false},
        {"/C:/x\0"s, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = PathUri::from_absolute_native_path(c.text, PathConvention::Posix);
        ASSERT_EQ(u.has_value(), c.path.has_value()) << u->as_str();
        if (!u) continue;
        EXPECT_EQ(u->is_opaque(), c.opaque);
        EXPECT_EQ(u->as_str(), PathUri::from_abs_path(abs(*c.path)).as_str());
        auto back = u->to_abs_path();
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(back->as_path(), *c.path);
        // Joining the same text onto an unrelated base gives the same URI, because an absolute
        // text replaces the base.
        auto joined = uri("file:///w").join(c.text);
        ASSERT_TRUE(joined.has_value());
        EXPECT_EQ(joined->as_str(), u->as_str());
    }
}

TEST(PathUriJoin, Refusals) {
    struct Case {
        std::string base;
        std::string path;
        Kind kind;
        std::string message;
    };
    // The first refusal names the joined text, and the other two name the base. A base whose bytes
    // fit no convention refuses even an absolute text, unlike the NUL base that "/etc" replaces.
    const Case cases[] = {
        {"file:///w", "a\0b"s, Kind::InvalidFileUriPath, invalid_on("a\0b"s)},
        {"file:///%00/bad/path/L2EAYg", "x", Kind::InvalidFileUriPath, invalid_on("file:///%00/bad/path/L2EAYg")},
        // A base whose bytes fit no convention.
        {std::string(BAD_PATH_URI_PREFIX) + base64_url_encode("zz"), "/x", Kind::InvalidFileUriPath,
         invalid_on(std::string(BAD_PATH_URI_PREFIX) + base64_url_encode("zz"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto joined = uri(c.base).join(c.path);
        ASSERT_FALSE(joined.has_value()) << joined->as_str();
        EXPECT_EQ(joined.error().kind(), c.kind);
        EXPECT_EQ(joined.error().message(), c.message);
    }
}

TEST(PathUriJoinDescendant, StaysBelowItsBase) {
    struct Case {
        std::string path;
        std::optional<std::string> result;  // none: JoinPathMustBeDescendant
    };
    // Dots fold before the descendant check, so "a/../b" passes and "a/../../b" fails. Any
    // absolute text fails, even "/w/x" below the base, and ".git" is an ordinary name.
    const Case cases[] = {
        {"a/../b", "file:///w/b"},
        {"", "file:///w"},
        {".", "file:///w"},
        {"..", std::nullopt},
        {"a/../../b", std::nullopt},
        {"/w/x", std::nullopt},
        {"/", std::nullopt},
        {".git", "file:///w/.git"},
    };
    const auto base = uri("file:///w");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto joined = base.join_descendant(c.path);
        if (c.result) {
            ASSERT_TRUE(joined.has_value()) << joined.error().message();
            EXPECT_EQ(joined->as_str(), *c.result);
        } else {
            ASSERT_FALSE(joined.has_value());
            EXPECT_EQ(joined.error().kind(), Kind::JoinPathMustBeDescendant);
            // The message quotes the joined text exactly as given.
            EXPECT_EQ(joined.error().message(),
                      fmt::format("path `{}` must resolve to a relative descendant when joining a path URI", c.path));
        }
    }
}

TEST(PathUriStartsWith, ComparesDecodedSegments) {
    struct Case {
        std::string uri;
        std::string prefix;
        bool starts;
    };
    // Segments compare decoded and whole: "a%62" matches "ab" both ways, "ab" is not below "a",
    // ".gitignore" is not below ".git", and case matters. Empty segments and a trailing slash do
    // not count, and host and convention must agree.
    const Case cases[] = {
        {"file:///w/ab", "file:///w/a", false},
        {"file:///w/a/b", "file:///w/a", true},
        {"file:///w/a", "file:///w/a/", true},
        {"file:///w/a/", "file:///w/a", true},
        {"file:///w", "file:///", true},
        {"file:///", "file:///", true},
        {"file:///", "file:///w", false},
        {"file:///a%62", "file:///ab", true},
        {"file:///ab", "file:///a%62", true},
        {"file:///ab/c", "file:///a%62", true},
        {"file:///Ab", "file:///ab", false},
        {"file:///a%2Fb", "file:///a", false},  // a segment holding "/" compares to nothing
        {"file:///a/b", "file:///a%2Fb", false},
        {"file:///a//b", "file:///a/b", true},
        {"file:///other/.gitignore", "file:///other/.git", false},
        {"file:///C:/x/y", "file:///C:/x", true},
        {"file:///C:/x/y", "file:///x", false},  // conventions differ
        {"file:///C:/x", "file:///C:/x", true},
        {"file://server/x/y", "file:///x", false},
        {"file:///x/y", "file://server/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri + " vs " + c.prefix);
        EXPECT_EQ(uri(c.uri).starts_with(uri(c.prefix)), c.starts);
    }
}

TEST(PathUriEquality, IsTextEquality) {
    // Equality compares normalised text, so an escape differs from its decoded letter, while
    // scheme case and "localhost" normalise away. Parsed text keeps a trailing slash, but
    // from_abs_path folds "/x//y/" to "/x/y".
    EXPECT_NE(uri("file:///a%62"), uri("file:///ab"));
    EXPECT_EQ(uri("file:///ab"), uri("FILE://localhost/ab"));
    EXPECT_NE(uri("file:///a/"), uri("file:///a"));
    EXPECT_EQ(PathUri::from_abs_path(abs("/x/y")), PathUri::from_abs_path(abs("/x//y/")));
}

TEST(PathUriParentAndDepth, WalkSegments) {
    struct Case {
        std::string uri;
        std::optional<std::string> parent;
        std::optional<std::size_t> depth;
    };
    // Depth counts non-empty segments, with a drive or share as one. A segment holding an encoded
    // "/" has a parent but no depth, a host without a share has depth 0, and an opaque URI has
    // neither.
    const Case cases[] = {
        {"file:///", std::nullopt, 0},
        {"file:///a", "file:///", 1},
        {"file:///a/b", "file:///a", 2},
        {"file:///a/b/", "file:///a", 2},
        {"file:///a%2Fb", "file:///", std::nullopt},
        {"file:///a//", "file:///", 1},
        {"file:///a//b", "file:///a", 2},
        // Windows: never above the drive or share.
        {"file:///C:/", std::nullopt, 1},
        {"file:///C:", std::nullopt, 1},
        {"file:///C:/Users", "file:///C:", 2},
        {"file:///C:/Users/me/", "file:///C:/Users", 3},
        {"file://server/share", std::nullopt, 1},
        {"file://server/share/x", "file://server/share", 2},
        {"file://server/", std::nullopt, 0},
        {"file:///%00/bad/path/L2EAYg", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto u = uri(c.uri);
        auto parent = u.parent();
        EXPECT_EQ(parent ? std::optional(parent->as_str()) : std::nullopt, c.parent);
        EXPECT_EQ(u.lexical_depth(), c.depth);
        // Wherever both exist, a URI starts with its parent.
        if (parent && c.depth) {
            EXPECT_TRUE(u.starts_with(*parent));
        }
    }
}

// The outermost ancestor of any POSIX location is the root.
TEST(PathUriParentAndDepth, ParentChainEndsAtTheRoot) {
    auto u = PathUri::from_abs_path(abs("/one/two three/4"));
    std::size_t steps = 0;
    while (auto parent = u.parent()) {
        EXPECT_TRUE(u.starts_with(*parent));
        u = *parent;
        ++steps;
    }
    EXPECT_EQ(u.as_str(), "file:///");
    EXPECT_EQ(steps, 3u);
}

TEST(PathUriSegments, PathUriFromSegmentsFoldsDots) {
    using absolute_path_normalization::path_uri_from_segments;
    // "." and empty pieces vanish and ".." past the root is dropped, so a, b, three ".." and c
    // leave only "/c".
    auto posix = path_uri_from_segments(PathConvention::Posix, std::nullopt, {"a", ".", "", "b", "..", "..", "..", "c"});
    ASSERT_TRUE(posix.has_value());
    EXPECT_EQ(posix->as_str(), "file:///c");
    // ".." never climbs above the drive, which is uppercased and keeps a trailing "/".
    auto drive = path_uri_from_segments(PathConvention::Windows, std::nullopt, {"c:", "x", "..", ".."});
    ASSERT_TRUE(drive.has_value());
    EXPECT_EQ(drive->as_str(), "file:///C:/");
    // The server is lowercased like a URL host, while one holding a space is no host and gives no
    // URI.
    auto unc = path_uri_from_segments(PathConvention::Windows, "Server", {"share", "x"});
    ASSERT_TRUE(unc.has_value());
    EXPECT_EQ(unc->as_str(), "file://server/share/x");
    EXPECT_EQ(path_uri_from_segments(PathConvention::Windows, "bad host", {"share"}), std::nullopt);
}

}  // namespace
}  // namespace qv
