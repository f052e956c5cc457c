#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "path_uri/file_url.hpp"
#include "path_uri/path_uri.hpp"
#include "test_support.hpp"

namespace qv {
namespace {

using namespace std::string_literals;
using Kind = PathUriParseError::Kind;

using path_uri_test::invalid_on;
using path_uri_test::load_whatwg_table;
using path_uri_test::uri;

// The UTF-16LE bytes of ASCII text.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// A result as text: the URI, "opaque:" and the path text its Windows opaque
// form carries, or "none".
std::string describe(const std::optional<PathUri>& result, std::string_view text) {
    if (!result) return "none";
    if (result->as_str() == windows_opaque_path_uri(text).as_str()) return "opaque:" + std::string(text);
    return result->as_str();
}

// Texts as a Windows path, without and with the device prefixes that name
// the same thing.
TEST(WindowsPathText, BecomesAUriOrTheOpaqueForm) {
    struct Case {
        std::string text;
        std::string parsed;  // parse_unnormalized_windows_path
        std::string native;  // from_absolute_native_path(_, Windows)
    };
    const Case cases[] = {
        {R"(C:\Users\x)", "file:///C:/Users/x", "file:///C:/Users/x"},
        {"c:/x", "file:///C:/x", "file:///C:/x"},
        {R"(C:\)", "file:///C:/", "file:///C:/"},
        {"C:/", "file:///C:/", "file:///C:/"},
        {R"(C:\a\..\..\..\b\.\c\)", "file:///C:/b/c", "file:///C:/b/c"},
        {R"(C:\a b\#\100%\?)", "file:///C:/a%20b/%23/100%25/%3F", "file:///C:/a%20b/%23/100%25/%3F"},
        {R"(C:\x/y\\z)", "file:///C:/x/y/z", "file:///C:/x/y/z"},
        {R"(\\server\share\x)", "file://server/share/x", "file://server/share/x"},
        {R"(\\server\share)", "file://server/share", "file://server/share"},
        {R"(\\server\share\)", "file://server/share", "file://server/share"},
        {R"(//Server/Share/x\..\..)", "file://server/Share", "file://server/Share"},
        {R"(\\server\C:\x)", "file://server/C:/x", "file://server/C:/x"},
        // A server that is no URL host keeps the whole text.
        {R"(\\ho st\share)", R"(opaque:\\ho st\share)", R"(opaque:\\ho st\share)"},
        {R"(\\c:\share)", R"(opaque:\\c:\share)", R"(opaque:\\c:\share)"},
        {R"(\\1.2.3.256\share)", R"(opaque:\\1.2.3.256\share)", R"(opaque:\\1.2.3.256\share)"},
        // A share of "." or ".." names no share; folding it away would name
        // the next piece (or nothing) as the share.
        {R"(\\srv\..\admin$\x)", R"(opaque:\\srv\..\admin$\x)", R"(opaque:\\srv\..\admin$\x)"},
        {R"(\\srv\.\c$\x)", R"(opaque:\\srv\.\c$\x)", R"(opaque:\\srv\.\c$\x)"},
        {"//srv/./x", "opaque://srv/./x", "opaque://srv/./x"},
        {R"(\\srv\..)", R"(opaque:\\srv\..)", R"(opaque:\\srv\..)"},
        {R"(\\srv\.\)", R"(opaque:\\srv\.\)", R"(opaque:\\srv\.\)"},
        {R"(\\srv\share\..\..\x)", "file://srv/share/x", "file://srv/share/x"},
        {R"(\\srv\...\x)", "file://srv/.../x", "file://srv/.../x"},
        // The URL reader would turn "c|" into the drive "c:", another share.
        {R"(\\srv\c|\x)", R"(opaque:\\srv\c|\x)", R"(opaque:\\srv\c|\x)"},
        // "localhost" would vanish from the URI, and the share with it.
        {R"(\\localhost\share\x)", "file:///share/x", R"(opaque:\\localhost\share\x)"},
        // Device and verbatim texts.
        {R"(\\?\C:\x)", R"(opaque:\\?\C:\x)", "file:///C:/x"},
        {R"(\\.\c:/x)", R"(opaque:\\.\c:/x)", "file:///C:/x"},
        {R"(\\?\UNC\server\share\x)", R"(opaque:\\?\UNC\server\share\x)", "file://server/share/x"},
        {R"(\\?\UNC\.\share)", R"(opaque:\\?\UNC\.\share)", R"(opaque:\\?\UNC\.\share)"},
        {R"(\\?\UNC\server\..)", R"(opaque:\\?\UNC\server\..)", R"(opaque:\\?\UNC\server\..)"},
        {R"(\\?\UNC\server)", R"(opaque:\\?\UNC\server)", R"(opaque:\\?\UNC\server)"},
        {R"(\\?\UNC\\share)", R"(opaque:\\?\UNC\\share)", R"(opaque:\\?\UNC\\share)"},
        {R"(\\?\UNC\ho st\share)", R"(opaque:\\?\UNC\ho st\share)", R"(opaque:\\?\UNC\ho st\share)"},
        {R"(\\?\UNC\localhost\C:\x)", R"(opaque:\\?\UNC\localhost\C:\x)", R"(opaque:\\?\UNC\localhost\C:\x)"},
        {R"(\\?\Volume{id}\x)", R"(opaque:\\?\Volume{id}\x)", R"(opaque:\\?\Volume{id}\x)"},
        {R"(\\?\C:)", R"(opaque:\\?\C:)", R"(opaque:\\?\C:)"},
        {R"(\\?\1:\x)", R"(opaque:\\?\1:\x)", R"(opaque:\\?\1:\x)"},
        {R"(\\.\pipe\x)", R"(opaque:\\.\pipe\x)", R"(opaque:\\.\pipe\x)"},
        {"//?/C:/x", "opaque://?/C:/x", "opaque://?/C:/x"},
        {"C:\\a\0b"s, "opaque:C:\\a\0b"s, "opaque:C:\\a\0b"s},
        // Not absolute.
        {"", "none", "none"},
        {"C:", "none", "none"},
        {"C:x", "none", "none"},
        {R"(\x)", "none", "none"},
        {"/x", "none", "none"},
        {R"(x\y)", "none", "none"},
        {R"(\\server)", "none", "none"},
        {R"(\\server\)", "none", "none"},
        {R"(\\\share)", "none", "none"},
        {R"(\\server\\x)", "none", "none"},
        {"1:/x", "none", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(parse_unnormalized_windows_path(c.text), c.text), c.parsed);
        EXPECT_EQ(describe(PathUri::from_absolute_native_path(c.text, PathConvention::Windows), c.text), c.native);
    }
}

TEST(WindowsOpaqueForm, CarriesUtf16AndInfersItsConvention) {
    // C:\a and a NUL: five units, ten bytes.
    const auto nul = windows_opaque_path_uri("C:\\a\0"s);
    EXPECT_EQ(nul.opaque_path_bytes(), utf16le("C:\\a\0"s));
    EXPECT_EQ(nul.opaque_path_bytes()->size(), 10u);
    EXPECT_EQ(nul.infer_path_convention(), PathConvention::Windows);
    EXPECT_EQ(nul.lexical_depth(), std::nullopt);
    EXPECT_EQ(nul.parent(), std::nullopt);
    EXPECT_FALSE(nul.to_abs_path().has_value());
    EXPECT_TRUE(nul.starts_with(nul));
    EXPECT_FALSE(nul.starts_with(uri("file:///C:/")));
    EXPECT_EQ(windows_opaque_path_uri(R"(\\?\Volume{id}\x)").infer_path_convention(), PathConvention::Windows);

    // U+00E9 is one unit, U+1F600 a surrogate pair; a byte that is no UTF-8
    // becomes a lone low surrogate, so distinct texts stay distinct.
    EXPECT_EQ(windows_opaque_path_uri("C:\\\xc3\xa9").opaque_path_bytes(), "C\0:\0\\\0\xe9\0"s);
    EXPECT_EQ(windows_opaque_path_uri("C:\\\xf0\x9f\x98\x80").opaque_path_bytes(), "C\0:\0\\\0\x3d\xd8\x00\xde"s);
    EXPECT_EQ(windows_opaque_path_uri("C:\\\xff").opaque_path_bytes(), "C\0:\0\\\0\xff\xdc"s);
    EXPECT_NE(windows_opaque_path_uri("C:\\\xff"), windows_opaque_path_uri("C:\\\xef\xbf\xbd"));

    struct Case {
        std::string bytes;
        std::optional<PathConvention> convention;
    };
    const Case cases[] = {
        {utf16le("C:"), PathConvention::Windows},
        {utf16le("z:x"), PathConvention::Windows},
        {utf16le(R"(\\x)"), PathConvention::Windows},
        {utf16le(R"(\/x)"), PathConvention::Windows},
        {utf16le("//?/C:/x"), PathConvention::Windows},  // begins with "/" and a NUL byte
        {utf16le("/\\.\\x"), PathConvention::Windows},
        {utf16le("/x\0"s), PathConvention::Windows},    // a text with a NUL is kept opaque
        {"/\0ab"s, PathConvention::Windows},            // as POSIX bytes: a lone NUL after "/"
        {utf16le("1:"), std::nullopt},
        {utf16le("C|"), std::nullopt},
        {"C\0:\0x"s, std::nullopt},     // odd length
        {"C\0"s, std::nullopt},         // one unit
        {"C\x01:\0"s, std::nullopt},    // the first unit is not a letter
        {"C:/x", std::nullopt},         // not UTF-16
        {"/x", PathConvention::Posix},  // POSIX bytes
        {"/a\0b"s, PathConvention::Posix},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base64_url_encode(c.bytes));
        EXPECT_EQ(PathUri::from_opaque_path_bytes(c.bytes).infer_path_convention(), c.convention);
    }

    // Opaque Windows texts that begin with "/": Windows once read back, and
    // never a POSIX path (whose bytes would hold NULs).
    for (const std::string& text :
         {"//?/C:/x"s, R"(/\.\PIPE\x)"s, "//ser<ver/share/a"s, R"(\\xn--a\share\x)"s, "/x\0"s}) {
        SCOPED_TRACE(text);
        auto result = PathUri::from_absolute_native_path(text, PathConvention::Windows);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, windows_opaque_path_uri(text));
        EXPECT_EQ(uri(result->as_str()).infer_path_convention(), PathConvention::Windows);
        EXPECT_FALSE(result->to_abs_path().has_value());
    }
}

TEST(WindowsJoin, ResolvesAgainstTheBase) {
    struct Case {
        std::string base;
        std::string path;
        std::string result;
    };
    const Case cases[] = {
        // Absolute texts replace the base.
        {"file:///C:/w", R"(D:\data\x)", "file:///D:/data/x"},
        {"file:///C:/w", "c:/x", "file:///C:/x"},
        {"file:///C:/w", R"(\\server\share\x)", "file://server/share/x"},
        {"file:///C:/w", R"(\\?\UNC\server\share\x)", "file://server/share/x"},
        {"file:///C:/w", R"(\\?\C:\x)", "file:///C:/x"},
        {"file://server/share", R"(C:\x)", "file:///C:/x"},
        {"file:///C:/w", R"(\\?\Volume{id}\x)", windows_opaque_path_uri(R"(\\?\Volume{id}\x)").as_str()},
        {"file:///C:/w", R"(\\?\UNC\.\share)", windows_opaque_path_uri(R"(\\?\UNC\.\share)").as_str()},
        {"file:///C:/w", R"(\\srv\..\admin$\x)", windows_opaque_path_uri(R"(\\srv\..\admin$\x)").as_str()},
        // Relative texts, either separator; ".." stops at the drive or share.
        {"file:///C:/w/v", R"(..\..\..)", "file:///C:"},
        {"file:///C:/w/v", R"(a\b)", "file:///C:/w/v/a/b"},
        {"file:///C:/w/v", R"(a/b\..\c\)", "file:///C:/w/v/a/c"},
        {"file:///C:/w/v/", "x", "file:///C:/w/v/x"},
        {"file:///C:/", "x", "file:///C:/x"},
        {"file:///C:/w", "a b#%", "file:///C:/w/a%20b%23%25"},
        {"file://server/share/x", R"(..\..\..)", "file://server/share"},
        {"file://server/share/x", "y", "file://server/share/x/y"},
        // Root-relative texts restart from the drive or share.
        {"file:///C:/w/v", R"(\x)", "file:///C:/x"},
        {"file:///C:/w/v", "/x/y", "file:///C:/x/y"},
        {"file:///C:/w/v", R"(\)", "file:///C:"},
        {"file:///c%3A/w", R"(\x)", "file:///C%3A/x"},
        {"file://server/share/x", R"(\y)", "file://server/share/y"},
        // Drive-relative texts continue a base on the same drive.
        {"file:///C:/w/v", "C:y", "file:///C:/w/v/y"},
        {"file:///C:/w/v", "c:y", "file:///C:/w/v/y"},
        {"file:///C%3a/w", R"(c:..\y)", "file:///C%3a/y"},
        {"file:///C:/w/v", R"(C:\y)", "file:///C:/y"},
        {"file:///C:/w/v", "", "file:///C:/w/v"},
        // A separator pair that starts no UNC text is an empty piece.
        {"file:///C:/w", R"(\\server)", "file:///C:/w/server"},
        // A server without a share: the first piece names the share, as in
        // the UNC text of the result. The URL reader would make "c|" the
        // share "c:", another one, so such a share keeps the opaque form
        // that its UNC text has.
        {"file://srv/", "share", "file://srv/share"},
        {"file://srv/", "c|", windows_opaque_path_uri(R"(\\srv\c|)").as_str()},
        {"file://srv/", "C|/x", windows_opaque_path_uri(R"(\\srv\C|\x)").as_str()},
        {"file://srv/", R"(..\c|\..\y)", windows_opaque_path_uri(R"(\\srv\c|\y)").as_str()},
        {"file://srv", R"(\Z|)", windows_opaque_path_uri(R"(\\srv\Z|)").as_str()},
        {"file://srv/share", R"(\c|)", "file://srv/share/c|"},
        // Posix bases keep backslashes and colons as bytes of a segment.
        {"file:///w", R"(C:\x)", "file:///w/C:%5Cx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.path);
        auto joined = uri(c.base).join(c.path);
        ASSERT_TRUE(joined.has_value()) << joined.error().message();
        EXPECT_EQ(joined->as_str(), c.result);
        EXPECT_EQ(uri(joined->as_str()), *joined);
    }
}

TEST(WindowsJoin, RefusalsAndDescendants) {
    struct Case {
        std::string base;
        std::string path;
        std::optional<std::string> result;  // none: refused
        Kind kind = Kind::JoinPathMustBeDescendant;
        std::string value = {};             // the error's text, when not `path`
    };
    const auto opaque = windows_opaque_path_uri(R"(\\?\Volume{id}\x)");
    const Case descendant_cases[] = {
        {"file:///C:/w", R"(a\b)", "file:///C:/w/a/b"},
        {"file:///C:/w", R"(a\..\b)", "file:///C:/w/b"},
        {"file:///C:/w", R"(A\..\..\W\b)", "file:///C:/W/b"},
        {"file:///C:/w", R"(A\..\..\v\b)", std::nullopt},
        {"file:///C:/w", "C:a", std::nullopt},
        {"file:///C:/w", R"(\a)", std::nullopt},
        {"file:///C:/w", R"(x\y:z)", std::nullopt},
        {"file:///C:/w", R"(\\server\share)", std::nullopt},
        {"file:///C:/w", R"(..\w\x)", "file:///C:/w/x"},
        {"file:///C:/w", R"(..\..)", std::nullopt},
        {"file:///C:/w", "D:a", std::nullopt, Kind::InvalidFileUriPath},
        {"file://server/share", "C:a", std::nullopt, Kind::InvalidFileUriPath},
        {"file:///C:/w", "a\0b"s, std::nullopt, Kind::InvalidFileUriPath},
        {opaque.as_str(), "x", std::nullopt, Kind::InvalidFileUriPath, opaque.as_str()},
        // Case differences do not leave the base.
        {"file:///C:/Users/Me", R"(..\me\x)", "file:///C:/Users/me/x"},
    };
    for (const auto& c : descendant_cases) {
        SCOPED_TRACE(c.base + " + " + c.path);
        const auto base = uri(c.base);
        auto joined = base.join_descendant(c.path);
        if (c.result) {
            ASSERT_TRUE(joined.has_value()) << joined.error().message();
            EXPECT_EQ(joined->as_str(), *c.result);
            EXPECT_TRUE(joined->starts_with(base));
            continue;
        }
        ASSERT_FALSE(joined.has_value()) << joined->as_str();
        EXPECT_EQ(joined.error().kind(), c.kind);
        const std::string value = c.value.empty() ? c.path : c.value;
        EXPECT_EQ(joined.error().value(), value);
        if (c.kind == Kind::InvalidFileUriPath) {
            EXPECT_EQ(joined.error().message(), invalid_on(value));
            // The plain join fails the same way.
            EXPECT_EQ(base.join(c.path).error(), joined.error());
        }
    }
}

TEST(WindowsComparison, IgnoresAsciiCase) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
        bool a_starts_with_b;
    };
    const Case cases[] = {
        {"file:///C:/Users/Me", "file:///C:/users/me", true, true},
        {"file:///C:/Users/X", "file:///C%3A/users/x", true, true},
        {"file:///C:/Users", "file:///C:/%55sers", true, true},
        {"file:///C:/%C3%A9", "file:///C:/%c3%a9", true, true},
        {"file:///c:/x", "file:///C:/X", true, true},
        {"file://server/share/X", "file://SERVER/Share/x", true, true},
        {"file:///C:/users/me/x", "file:///C:/Users/Me", false, true},
        {"file:///C:/users/me/x", "file:///c:/", false, true},
        {"file:///C:/Users/Me", "file:///C:/Users/Me/x", false, false},
        {"file:///C:/w/ab", "file:///C:/w/A", false, false},
        {"file:///D:/x", "file:///C:/", false, false},
        {"file://server/share", "file://other/share", false, false},
        {"file://server/share/x", "file://other/share", false, false},
        {"file://server/share/x", "file:///share", false, false},
        {"file:///C:/x", "file://server/C:", false, false},
        // Non-ASCII letters keep their case.
        {"file:///C:/%C3%89", "file:///C:/%C3%A9", false, false},
        // Segments holding a separator relate to nothing, themselves aside.
        {"file:///C:/a%5Cb", "file:///C:/A%5Cb", false, false},
        {"file:///C:/a%5Cb/x", "file:///C:/a%5Cb", false, false},
        {"file:///C:/a%2Fb", "file:///C:/a%2Fb", true, true},
        // A drive root and its trailing-slash-less form: each contains the other.
        {"file:///C:/", "file:///C:", false, true},
        {"file:///C:", "file:///C:/", false, true},
        // Windows and POSIX URIs never meet.
        {"file:///C:/x", "file:///", false, false},
        {"file:///Ab", "file:///ab", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        const auto a = uri(c.a);
        const auto b = uri(c.b);
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(b == a, c.equal);
        EXPECT_EQ(a.starts_with(b), c.a_starts_with_b);
    }
}

TEST(WindowsComparison, IdentityBytesAndDecodedSegments) {
    EXPECT_EQ(uri("file:///C:/Users/x").windows_identity_path_bytes(), "/C:/Users/x");
    EXPECT_EQ(uri("file://server/share/a%20b").windows_identity_path_bytes(), "/share/a b");
    EXPECT_EQ(uri("file:///C:/a%5Cb").windows_identity_path_bytes(), std::nullopt);
    EXPECT_EQ(uri("file:///x").windows_identity_path_bytes(), std::nullopt);
    EXPECT_EQ(windows_opaque_path_uri("C:\\\0"s).windows_identity_path_bytes(), std::nullopt);

    EXPECT_EQ(decode_uri_path("%55sers"), "Users");
    EXPECT_EQ(decode_uri_path("a%2Fb"), "a/b");
    EXPECT_EQ(decode_uri_path("%C3%A9"), "\xc3\xa9");
    EXPECT_EQ(decode_uri_path("%FF%41"), "%FF%41");  // not UTF-8 once decoded
    EXPECT_EQ(decode_uri_path("100%"), "100%");
}

// The first segment of a URI's path, percent-decoded: for a UNC URI, the
// share it names.
std::string decoded_first_segment(const PathUri& u) {
    std::string_view path = u.path().substr(1);
    return file_url::percent_decode(path.substr(0, path.find('/')));
}

// Random UNC texts, plain and behind "\\?\UNC\", from pieces that the URL
// reader or the folding of dots might rewrite: a URI names exactly the
// text's share, or the text keeps the Windows opaque form.
TEST(WindowsUncRandom, NamesTheTextsShareOrStaysOpaque) {
    const std::string_view servers[] = {"srv", "Server", ".", "..", "1.2.3.4", "localhost", "ho st", "c:", "xn--a"};
    const std::string_view names[] = {"share", ".", "..", "...", ".x", "c|", "C:", "c$", "a b", "%2e", "%2E%2e",
                                      "", "\xc3\xa9", "#?", "Z|"};
    const std::string_view separators[] = {"\\", "/"};
    std::mt19937 random(41);
    auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
    std::size_t plain = 0;
    std::size_t opaque = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string server = pick(servers);
        const std::string share = pick(names);
        std::string tail = pick(separators) + server + pick(separators) + share;
        for (auto rest = random() % 4; rest > 0; --rest) tail += pick(separators) + pick(names);
        for (const std::string& text : {pick(separators) + tail, R"(\\?\UNC)" + tail}) {
            SCOPED_TRACE(text);
            const auto native = PathUri::from_absolute_native_path(text, PathConvention::Windows);
            std::vector results{native};
            // Behind a prefix the text is a device path: opaque to the parser.
            if (!text.starts_with(R"(\\?\)")) results.push_back(parse_unnormalized_windows_path(text));
            for (const auto& result : results) {
                if (!result) {
                    // Only an empty share makes a plain UNC text that is no path at all.
                    EXPECT_TRUE(share.empty() && !text.starts_with(R"(\\?\)"));
                    continue;
                }
                if (*result == windows_opaque_path_uri(text)) {
                    ++opaque;
                    continue;
                }
                ++plain;
                EXPECT_EQ(decoded_first_segment(*result), share) << result->as_str();
            }
            // ("\\.\C:\x" is a device path to drive C.)
            if (native && !native->is_opaque() && server != ".") {
                EXPECT_TRUE(native->host().has_value()) << native->as_str();
                EXPECT_EQ(native->infer_path_convention(), PathConvention::Windows);
            }
        }
    }
    // Both outcomes are common, so the check above is not vacuous.
    EXPECT_GT(plain, 5000u);
    EXPECT_GT(opaque, 5000u);
}

// Joined onto a server without a share, a relative text gives what the UNC
// text of the result gives: its first piece is the share, whatever the URL
// reader would make of it.
TEST(WindowsUncRandom, JoinOntoAServerNamesTheShareOfItsUncText) {
    const std::string_view names[] = {"share", "c|", "Z|", "C:", "c$", "a b", "%2e", "\xc3\xa9", "#?", "x", "%7C"};
    const std::string_view separators[] = {"\\", "/"};
    std::mt19937 random(48);
    auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
    for (int i = 0; i < 3000; ++i) {
        std::string text = pick(names);
        // "C:" first would be drive-relative text, refused on a share.
        if (text == "C:") continue;
        for (auto rest = random() % 3; rest > 0; --rest) text += pick(separators) + pick(names);
        for (const std::string base : {"file://srv/", "file://srv", "file://1.2.3.4/"}) {
            SCOPED_TRACE(base + " + " + text);
            const std::string server = base == "file://1.2.3.4/" ? "1.2.3.4" : "srv";
            // The opaque form keeps its text as written: the UNC text of the
            // result is written with backslashes.
            std::string unc = R"(\\)" + server + "\\" + text;
            std::replace(unc.begin(), unc.end(), '/', '\\');
            const auto native = PathUri::from_absolute_native_path(unc, PathConvention::Windows);
            ASSERT_TRUE(native.has_value());
            const auto joined = uri(base).join(text);
            ASSERT_TRUE(joined.has_value()) << joined.error().message();
            EXPECT_EQ(joined->as_str(), native->as_str());
        }
    }
}

// Hosts that a WHATWG parser maps through IDNA: refused here, so the UNC
// text stays opaque rather than naming a host this code cannot spell.
const std::set<std::string> kInternationalServers = {"h\u00e9st", "xn--hst-bma"};

// Every generated server name as a UNC server gets the host the WHATWG
// parser gives it, or (when the parser refuses it, drops it, or reads it as
// a drive) keeps the UNC text in the Windows opaque form.
TEST(WindowsUncOverTheTable, ServersTakeWhatwgHosts) {
    const auto servers = load_whatwg_table("unc_servers");
    ASSERT_GT(servers.size(), 50u);
    for (const auto& c : servers) {
        const std::string server = c["server"];
        SCOPED_TRACE("server: " + server);
        for (const std::string& text : {R"(\\)" + server + R"(\share\x)", "//" + server + "/share/x",
                                        R"(\\?\UNC\)" + server + R"(\share\x)"}) {
            SCOPED_TRACE(text);
            auto result = PathUri::from_absolute_native_path(text, PathConvention::Windows);
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->infer_path_convention(), PathConvention::Windows);
            EXPECT_FALSE(result->to_abs_path().has_value());
            // "\\.\" opens the device namespace; after a prefix, "." and ".."
            // name no server.
            const bool prefixed = text.starts_with(R"(\\?\)");
            const bool refused = c["failure"].get<bool>() || c["host"].get<std::string>().empty() ||
                                 kInternationalServers.contains(server) || server == "." ||
                                 (prefixed && server == "..");
            if (refused) {
                EXPECT_EQ(*result, windows_opaque_path_uri(text));
                continue;
            }
            EXPECT_EQ(result->as_str(), c["href"].get<std::string>());
            EXPECT_EQ(result->host(), c["host"].get<std::string>());
            EXPECT_EQ(result->parent()->as_str(), "file://" + c["host"].get<std::string>() + "/share");
        }
    }
}

// Every generated URL input read as a path URI, and as path text joined onto
// Windows bases: results read back as themselves, stay at or below their
// drive or share, and descendant joins stay below the base.
TEST(WindowsOverTheTable, RoundTripsAndJoins) {
    const PathUri bases[] = {uri("file:///C:/w/x"), uri("file://server/share/w"), uri("file:///c%3a/w")};
    std::size_t windows_uris = 0;
    std::size_t joins = 0;
    for (const auto& c : load_whatwg_table("cases")) {
        const std::string input = c["input"];
        SCOPED_TRACE("input: " + input);
        if (auto u = PathUri::parse(input); u && u->infer_path_convention() == PathConvention::Windows) {
            ++windows_uris;
            EXPECT_EQ(uri(u->as_str()).as_str(), u->as_str());
            EXPECT_TRUE(u->starts_with(*u));
            // (A segment holding a separator relates the URI to nothing else.)
            if (auto parent = u->parent(); parent && u->lexical_depth()) {
                EXPECT_TRUE(u->starts_with(*parent));
                EXPECT_NE(*parent, *u);
            }
        }
        for (const auto& base : bases) {
            for (const std::string& piece : {input, R"(\)" + input, R"(a\)" + input + R"(\b)", "C:" + input}) {
                auto joined = base.join(piece);
                if (!joined) {
                    EXPECT_EQ(joined.error().kind(), Kind::InvalidFileUriPath);
                    continue;
                }
                ++joins;
                auto again = PathUri::parse(joined->as_str());
                ASSERT_TRUE(again.has_value()) << joined->as_str();
                EXPECT_EQ(again->as_str(), joined->as_str());
                if (auto below = base.join_descendant(piece)) {
                    EXPECT_TRUE(below->starts_with(base)) << below->as_str();
                    EXPECT_EQ(*below, *joined);
                }
            }
        }
    }
    EXPECT_GT(windows_uris, 20u);
    EXPECT_GT(joins, 1000u);
}

}  // namespace
}  // namespace qv
