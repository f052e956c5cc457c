/*
 * Tests how glob patterns become anchored Seatbelt regexes, how regex text is escaped, and
 * build_glob_deny_piece, which turns patterns into read and write denies plus unlink denies on
 * each ancestor directory. Table-driven cases pin the exact regex for wildcards, braces, bracket
 * classes and backslash escapes. Symlink tests check that a variant through a resolved literal
 * directory is added in byte order. When the checker parser is built in, fixed and random patterns
 * are parsed back to confirm that none can end its quoted regex literal and add or change rules.
 */
#include "sandboxing/seatbelt_glob.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/param_name.hpp"

#include "test_support.hpp"

namespace qv::sandboxing {
namespace {

struct GlobCase {
    std::string pattern;
    bool subpath;
    std::optional<std::string> regex;
};

// For the test list and failure messages.
void PrintTo(const GlobCase& c, std::ostream* out) { *out << '"' << c.pattern << (c.subpath ? "\" (subpath)" : "\""); }

// Empty fixture that lets TEST_P draw each GlobCase from the instantiation below.
class GlobTranslation : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobTranslation, TranslatesToAnchoredRegex) {
    const GlobCase& c = GetParam();
    EXPECT_EQ(seatbelt_regex_for_glob(c.pattern, c.subpath), c.regex) << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobTranslation,
    ::testing::Values(
        GlobCase{"", true, std::nullopt},
        GlobCase{"/secrets", true, "^/secrets(/.*)?$"},
        GlobCase{"/secrets", false, "^/secrets$"},
        GlobCase{"/", false, "^/$"},
        GlobCase{"/home/u/**/.env", true, "^/home/u/(.*/)?\\.env$"},
        GlobCase{"/logs/**.txt", true, "^/logs/.*\\.txt$"},
        GlobCase{"/a/*.key", true, "^/a/[^/]*\\.key$"},
        GlobCase{"/a/?", true, "^/a/[^/]$"},
        GlobCase{"/a/***", false, "^/a/.*[^/]*$"},
        GlobCase{"/a/{b,c}/x", true, "^/a/(b|c)/x$"},
        GlobCase{"/a/{b,c", true, "^/a/(b|c)$"},
        GlobCase{"/a/{b,{c,d}", false, "^/a/(b|(c|d))$"},
        GlobCase{"/a/[!x]y", true, "^/a/[^x]y$"},
        GlobCase{"/a/[^x]", true, "^/a/[\\^x]$"},
        GlobCase{"/a/[b", true, "^/a/\\[b$"},
        GlobCase{"/a/[b/[c]", false, "^/a/[b/[c]$"},
        GlobCase{"/a/b]", true, "^/a/b\\]$"},
        GlobCase{"/a,b", true, "^/a,b(/.*)?$"},
        GlobCase{"/a}b", true, "^/a\\}b(/.*)?$"},
        GlobCase{"/a\\*b", true, "^/a\\*b(/.*)?$"},
        GlobCase{"/a\\", true, "^/a\\\\(/.*)?$"},
        GlobCase{"/a/[x\\y]", false, "^/a/[x\\\\y]$"},
        // A backslash opening a class is doubled like anywhere else in it.
        GlobCase{"/a/[\\\"]", false, "^/a/[\\\\\"]$"},
        GlobCase{"/a/[\\]", false, "^/a/[\\\\]$"},
        GlobCase{"/q\"uote", false, "^/q\"uote$"},
        GlobCase{"/x$(a+b)|c~d#e&f-g^h", false, "^/x\\$\\(a\\+b\\)\\|c\\~d\\#e\\&f\\-g\\^h$"},
        GlobCase{"/caf\xC3\xA9.txt", false, "^/caf\xC3\xA9\\.txt$"}),
    [](const auto& info) { return test_support::param_name(info.index, info.param.pattern); });

// Exactly the listed metacharacters get a backslash, and quote, slash, comma, space and the other
// characters are left as they are. escape_regex_quotes backslashes both quotes and backslashes, so
// a"b\"c becomes a\"b\\\"c.
TEST(RegexEscaping, EscapesExactlyTheMetacharacters) {
    EXPECT_EQ(escape_regex_literal("#$&()*+-.?[\\]^{|}~"),
              "\\#\\$\\&\\(\\)\\*\\+\\-\\.\\?\\[\\\\\\]\\^\\{\\|\\}\\~");
    EXPECT_EQ(escape_regex_literal("a\"b/c,d e@f!g%h"), "a\"b/c,d e@f!g%h");
    EXPECT_EQ(escape_regex_quotes("a\"b\\\"c"), "a\\\"b\\\\\"c");
}

TEST(GlobDenyPiece, RulesForPatternAndAncestors) {
    const std::string piece = build_glob_deny_piece({"/nonexistent-qv/*/b.txt"});
    EXPECT_EQ(piece,
              "(deny file-read* (regex #\"^/nonexistent\\-qv/[^/]*/b\\.txt$\"))\n"
              "(deny file-write* (regex #\"^/nonexistent\\-qv/[^/]*/b\\.txt$\"))\n"
              "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/nonexistent\\-qv/[^/]*$\")))\n"
              "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/nonexistent\\-qv$\")))\n"
              "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/$\")))");
    EXPECT_EQ(build_glob_deny_piece({}), "");
    EXPECT_EQ(build_glob_deny_piece({""}), "");
}

// The regex is placed inside #"..." after escape_regex_quotes, so the pattern's quote appears as
// \" and does not end the literal.
TEST(GlobDenyPiece, QuoteInPatternIsEscapedInsideTheLiteral) {
    const std::string piece = build_glob_deny_piece({"/q\"x"});
    EXPECT_NE(piece.find("(deny file-read* (regex #\"^/q\\\"x(/.*)?$\"))"), std::string::npos) << piece;
}

// The names are chosen so the pattern spelled through the link sorts before the variant spelled
// through its target, and the find positions must follow that byte order.
TEST(GlobDenyPiece, VariantThroughSymlinkedLiteralDirectoryComesInByteOrder) {
    testing::ScratchDir dir;
    dir.mkdir("zreal/logs");
    dir.symlink(dir / "zreal", "alink");
    const std::string pattern = dir / "alink/logs/*.log";
    const std::string variant = dir / "zreal/logs/*.log";
    const std::string piece = build_glob_deny_piece({pattern});
    const auto first = piece.find(escape_regex_literal(dir / "alink/logs/"));
    const auto second = piece.find(escape_regex_literal(dir / "zreal/logs/"));
    ASSERT_NE(first, std::string::npos) << piece;
    ASSERT_NE(second, std::string::npos) << piece;
    EXPECT_LT(first, second);  // "alink" sorts before "zreal"

    // A plain path is normalised as a whole.
    const std::string plain = build_glob_deny_piece({dir / "alink"});
    EXPECT_NE(plain.find("(deny file-read* (regex #\"^" + escape_regex_literal(dir / "zreal") + "(/.*)?$\"))"),
              std::string::npos)
        << plain;
}

// A wildcard right under "/" has no literal directory to resolve, so only the "/" ancestor rule
// follows the two denies.
TEST(GlobDenyPiece, WildcardDirectlyUnderRootHasNoVariant) {
    const std::string piece = build_glob_deny_piece({"/*.log"});
    EXPECT_EQ(piece,
              "(deny file-read* (regex #\"^/[^/]*\\.log$\"))\n"
              "(deny file-write* (regex #\"^/[^/]*\\.log$\"))\n"
              "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"^/$\")))");
}

#ifdef QV_HAVE_SEATBELT_CHECKER
// Counts the forms a piece parses into and checks that each regex literal holds
// exactly the text the builder meant to put there.
void expect_structure_preserved(const std::string& pattern) {
    // Passing true for subpath builds the same regex the deny piece uses for a pattern.
    const auto regex = seatbelt_regex_for_glob(pattern, true);
    ASSERT_TRUE(regex.has_value());
    const std::string quoted = escape_regex_quotes(*regex);
    const std::string rule = "(deny file-read* (regex #\"" + quoted + "\"))";
    // A single rule must parse into one form with three children. The third child, the regex term,
    // must hold the regex node whose text equals the quoted string, so nothing escaped early from
    // the literal.
    auto forms = qv::platform::parse_sbpl(rule);
    ASSERT_TRUE(forms.has_value()) << "pattern " << pattern << ": " << forms.error().full_chain();
    ASSERT_EQ(forms->size(), 1u) << pattern;
    const auto& form = (*forms)[0];
    ASSERT_EQ(form.children.size(), 3u) << pattern;
    const auto& regex_term = form.children[2];
    ASSERT_EQ(regex_term.children.size(), 2u) << pattern;
    EXPECT_EQ(regex_term.children[1].kind, qv::platform::SbplNode::Kind::Regex) << pattern;
    EXPECT_EQ(regex_term.children[1].text, quoted) << pattern;

    // The whole piece: two rules plus one per ancestor, nothing more.
    const std::string piece = build_glob_deny_piece({pattern});
    auto piece_forms = qv::platform::parse_sbpl(piece);
    ASSERT_TRUE(piece_forms.has_value()) << "pattern " << pattern << ": " << piece_forms.error().full_chain();
    // The random alphabet holds no "d", so "(deny " only starts rules.
    std::size_t expected_rules = 0;
    for (auto at = piece.find("(deny "); at != std::string::npos; at = piece.find("(deny ", at + 1)) ++expected_rules;
    EXPECT_EQ(piece_forms->size(), expected_rules) << pattern;
    // Every top-level form must begin with deny, so a pattern cannot inject an allow or any other
    // rule.
    for (const auto& f : *piece_forms) {
        ASSERT_FALSE(f.children.empty()) << pattern;
        EXPECT_EQ(f.children[0].text, "deny") << pattern;
    }
}

TEST(GlobInjection, ClassOpeningWithBackslashCannotEndTheLiteral) {
    // With the first class character copied raw, [\"] became [\\"] inside the
    // literal: an escaped backslash, then a quote that ends it.
    expect_structure_preserved("/w/[\\\"] (allow file-write* (subpath \"/\")) ; ");
    expect_structure_preserved("/w/[\\\"]\")(allow default)(x \"");
}

TEST(GlobInjection, RandomPatternsNeverChangeTheProfileStructure) {
    static const std::vector<std::string> alphabet = {
        "/", "/", "a", "b", "*", "**", "?", "[", "]", "!", "^", "{", "}", ",", "\\", "\"", "(", ")",
        ";", "#", "|", ".", "-", " ", "\n", "$", "~", "\xC3\xA9", "#\"", "\\\"", "[\\", "[!", "[^"};
    // A fixed seed makes every run draw the same 3000 patterns, so a failure reproduces.
    std::mt19937 rng(20240611u);
    std::uniform_int_distribution<std::size_t> length(1, 24);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string pattern = "/";
        const std::size_t n = length(rng);
        for (std::size_t i = 0; i < n; ++i) pattern += alphabet[pick(rng)];
        expect_structure_preserved(pattern);
        // The test stops at the first failure, so one bad pattern does not flood the output with
        // repeats.
        if (::testing::Test::HasFailure()) return;
    }
}
#endif

}  // namespace
}  // namespace qv::sandboxing
