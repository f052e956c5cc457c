/*
 * Checks how execpolicy errors render, how decision words are parsed and how shell text is split
 * into words. Each error case is compared through display(), through fmt formatting and through
 * cause(), while debug() is checked for its structured rendering. Shell splitting runs as a
 * parameterized suite in which every case names its input and either the expected words or the
 * expected error.
 */
#include "execpolicy/error.hpp"

#include <gtest/gtest.h>

#include "execpolicy/decision.hpp"
#include "execpolicy/shell_words.hpp"

namespace qv::execpolicy {
namespace {

const ErrorLocation LOCATION{"policy.star", {{1, 1}, {2, 3}}};

TEST(ExecpolicyError, DisplayTexts) {
    struct Case {
        const char* name;
        Error error;
        const char* display;
    };
    // The did_not_match case shows that listed strings are quoted and that their quote, backslash,
    // tab, CR and LF are escaped, so "say \"hi\"" is shown as \"say \\\"hi\\\" ...\".
    const Case cases[] = {
        {"decision", Error::invalid_decision("deny"), "invalid decision: deny"},
        {"pattern", Error::invalid_pattern("pattern cannot be empty"), "invalid pattern element: pattern cannot be empty"},
        {"example", Error::invalid_example("example cannot be an empty list"),
         "invalid example: example cannot be an empty list"},
        {"rule", Error::invalid_rule("justification cannot be empty"), "invalid rule: justification cannot be empty"},
        {"did_not_match", Error(Error::ExampleDidNotMatch{{"git"}, {"git status", "say \"hi\" \\ \t\r\n"}, LOCATION}),
         "expected every example to match at least one rule. rules: [\"git\"]; unmatched examples: "
         "[\"git status\", \"say \\\"hi\\\" \\\\ \\t\\r\\n\"]"},
        {"did_not_match_empty", Error(Error::ExampleDidNotMatch{{}, {}, std::nullopt}),
         "expected every example to match at least one rule. rules: []; unmatched examples: []"},
        {"did_match", Error(Error::ExampleDidMatch{"git", "git status", LOCATION}),
         "expected example to not match rule `git`: git status"},
        {"starlark", Error(Error::Starlark{starlark::StarlarkError(starlark::StarlarkError::Kind::Syntax, "bad")}),
         "starlark error: bad"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display) << c.name;
        // The fmt formatter for Error must give exactly the text of display().
        EXPECT_EQ(fmt::format("{}", c.error), c.display) << c.name;
        // None of these cases, not even the wrapped Starlark error, reports a cause.
        EXPECT_EQ(c.error.cause(), nullptr) << c.name;
    }
}

TEST(ExecpolicyError, LocationIsNotPartOfTheDisplay) {
    const Error with(Error::ExampleDidMatch{"git", "git status", LOCATION});
    const Error without(Error::ExampleDidMatch{"git", "git status", ErrorLocation{"other.star", {{9, 9}, {9, 9}}}});
    EXPECT_EQ(with.display(), without.display());
}

TEST(ExecpolicyError, DebugRenderings) {
    // A missing location renders as None, and a present one renders as nested ErrorLocation,
    // TextRange and TextPosition records.
    EXPECT_EQ(Error::invalid_decision("deny").debug(), "InvalidDecision(\"deny\")");
    EXPECT_EQ(Error(Error::ExampleDidNotMatch{{"git"}, {"a"}, std::nullopt}).debug(),
              "ExampleDidNotMatch { rules: [\"git\"], examples: [\"a\"], location: None }");
    EXPECT_EQ(Error(Error::ExampleDidMatch{"git", "git status", LOCATION}).debug(),
              "ExampleDidMatch { rule: \"git\", example: \"git status\", location: ErrorLocation { path: "
              "\"policy.star\", range: TextRange { start: TextPosition { line: 1, column: 1 }, end: TextPosition { "
              "line: 2, column: 3 } } } }");
}

TEST(ExecpolicyDecision, ParseIsExact) {
    EXPECT_EQ(parse_decision("allow"), Decision::Allow);
    EXPECT_EQ(parse_decision("prompt"), Decision::Prompt);
    EXPECT_EQ(parse_decision("forbidden"), Decision::Forbidden);
    // Matching is exact, so case, leading spaces and the empty string all fail, and the error text
    // repeats the rejected word as given.
    for (const char* word : {"Allow", " allow", "", "deny"}) {
        const auto parsed = parse_decision(word);
        ASSERT_FALSE(parsed.has_value()) << word;
        EXPECT_EQ(parsed.error().display(), std::string("invalid decision: ") + word);
    }
    EXPECT_EQ(decision_debug_name(Decision::Forbidden), "Forbidden");
}

struct WordsCase {
    const char* name;
    const char* text;
    std::vector<std::string> words;
    std::optional<ShellWordsError> error;
    // Makes gtest print only the case name for a failing parameter, not the whole struct.
    friend void PrintTo(const WordsCase& c, std::ostream* out) { *out << c.name; }
};

class ShellWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(ShellWords, SplitAsAPosixShellDoes) {
    const auto result = split_shell_words(GetParam().text);
    // When an error is expected, the words field is not compared.
    if (GetParam().error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), *GetParam().error);
    } else {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, GetParam().words);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellWords,
    ::testing::Values(
        WordsCase{"plain", "git  status\t-s\n", {"git", "status", "-s"}, {}},
        WordsCase{"single_quotes", "git commit -m 'a b'", {"git", "commit", "-m", "a b"}, {}},
        WordsCase{"single_quotes_keep_backslash", "echo 'a\\nb'", {"echo", "a\\nb"}, {}},
        WordsCase{"empty_quotes_make_a_word", "git '' \"\"", {"git", "", ""}, {}},
        WordsCase{"joined_parts", "a'b'\"c\"d", {"abcd"}, {}},
        WordsCase{"double_quote_escapes", "echo \"\\$ \\` \\\" \\\\ \\n\"", {"echo", "$ ` \" \\ \\n"}, {}},
        WordsCase{"backslash_outside", "echo a\\ b \\'c", {"echo", "a b", "'c"}, {}},
        WordsCase{"backslash_newline_outside", "ec\\\nho a", {"echo", "a"}, {}},
        WordsCase{"backslash_newline_in_double_quotes", "\"a\\\nb\"", {"ab"}, {}},
        WordsCase{"comment", "git status # the rest\nlog", {"git", "status", "log"}, {}},
        WordsCase{"hash_inside_word", "a#b '#c'", {"a#b", "#c"}, {}},
        WordsCase{"only_comment", "  # nothing", {}, {}},
        WordsCase{"blank", " \t\n", {}, {}},
        WordsCase{"unterminated_single", "git 'oops", {}, ShellWordsError::UnterminatedQuote},
        WordsCase{"unterminated_double", "git \"oops\\\"", {}, ShellWordsError::UnterminatedQuote},
        WordsCase{"trailing_backslash", "git \\", {}, ShellWordsError::TrailingBackslash}),
    [](const ::testing::TestParamInfo<WordsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::execpolicy
