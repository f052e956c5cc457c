// The three builtins evaluated from policy text.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "execpolicy/executable_name.hpp"
#include "execpolicy/parser.hpp"
#include "starlark/registry.hpp"
#include "testing.hpp"

namespace qv::execpolicy {
namespace {

using testing::evaluate;
using testing::evaluate_into;
using testing::Evaluation;
using testing::snapshot;

// Builds a word vector from literals, for comparing with matches and examples.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Reads a rule as a PrefixRule through its as_any value. std::any_cast throws if the held type is
// not const PrefixRule*.
const PrefixRule& as_prefix(const RuleRef& rule) { return *std::any_cast<const PrefixRule*>(rule->as_any()); }

TEST(PrefixRule, AlternativesOfTheLastTokenMatchCommandPrefixes) {
    // The decision defaults to Allow. "git push" fails the Alts token, {"git"} is one word short
    // of the two the pattern needs, and "Git" fails because the first word is compared
    // case-sensitively.
    const Evaluation e = evaluate("prefix_rule(['git', ['status', 'log']])\n");
    ASSERT_FALSE(e.error) << e.error->display();
    const auto& rules = e.builder().rules_by_program.at("git");
    ASSERT_EQ(rules.size(), 1u);
    const auto match = rules[0]->matches(words({"git", "log", "-p"}));
    ASSERT_TRUE(match.has_value());
    const auto& prefix_match = std::get<PrefixRuleMatch>(*match);
    EXPECT_EQ(prefix_match.matched_prefix, words({"git", "log"}));
    EXPECT_EQ(prefix_match.decision, Decision::Allow);
    EXPECT_FALSE(prefix_match.justification.has_value());
    EXPECT_FALSE(prefix_match.resolved_program.has_value());
    EXPECT_FALSE(rules[0]->matches(words({"git", "push"})));
    EXPECT_FALSE(rules[0]->matches(words({"git"})));
    EXPECT_FALSE(rules[0]->matches(words({"Git", "log"})));
    EXPECT_EQ(rules[0]->debug(),
              "PrefixRule { pattern: PrefixPattern { first: \"git\", rest: [Alts([\"status\", \"log\"])] }, "
              "decision: Allow, justification: None }");
}

TEST(PrefixRule, ProgramAlternativesShareOneRestArray) {
    // A list of programs as the first element makes one rule per program, each under its own key,
    // and both rules point at one rest array.
    const Evaluation e = evaluate(
        "prefix_rule([['git', 'hg'], 'status'], decision = 'prompt', justification = ' why ')\n");
    ASSERT_FALSE(e.error) << e.error->display();
    const PolicyBuilder& b = e.builder();
    ASSERT_EQ(b.rules_by_program.size(), 2u);
    const PrefixRule& git = as_prefix(b.rules_by_program.at("git").at(0));
    const PrefixRule& hg = as_prefix(b.rules_by_program.at("hg").at(0));
    EXPECT_EQ(git.pattern.rest.get(), hg.pattern.rest.get());
    EXPECT_EQ(git.decision, Decision::Prompt);
    // The justification is stored with its surrounding spaces.
    EXPECT_EQ(hg.justification, " why ");
    // One call queues one pending example validation. It names its rules in the order the programs
    // were listed and holds the same rule objects as rules_by_program.
    ASSERT_EQ(b.pending_example_validations.size(), 1u);
    const auto& pending = b.pending_example_validations[0];
    ASSERT_EQ(pending.rules.size(), 2u);
    EXPECT_EQ(pending.rules[0]->program(), "git");
    EXPECT_EQ(pending.rules[1]->program(), "hg");
    EXPECT_EQ(pending.rules[0].get(), b.rules_by_program.at("git")[0].get());
    EXPECT_TRUE(pending.match_examples.empty());
    EXPECT_TRUE(pending.not_match_examples.empty());
    // Each rule checks only its own program word.
    EXPECT_TRUE(hg.matches(words({"hg", "status", "x"})));
    EXPECT_FALSE(hg.matches(words({"git", "status"})));
}

TEST(PrefixRule, SpellingsOfOneRuleAndRepeatsAcrossCalls) {
    // A positional pattern, a keyword pattern and a one-element alternatives list all give the
    // same snapshot.
    const Evaluation a = evaluate("prefix_rule(['git'])\n");
    const Evaluation b = evaluate("prefix_rule(pattern = ['git'])\n");
    const Evaluation c = evaluate("prefix_rule([['git']])\n");
    EXPECT_EQ(snapshot(a.builder()), snapshot(b.builder()));
    EXPECT_EQ(snapshot(a.builder()), snapshot(c.builder()));

    // The second positional argument is the decision. A program listed twice makes two identical
    // rules, so three calls give four rules but only three pending validations, one per call.
    const Evaluation twice = evaluate("prefix_rule(['git', 'a'])\nprefix_rule(['git', 'b'], 'forbidden')\n"
                                      "prefix_rule([['git', 'git']])\n");
    ASSERT_FALSE(twice.error);
    const auto& rules = twice.builder().rules_by_program.at("git");
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(as_prefix(rules[0]).pattern.rest->size(), 1u);
    EXPECT_EQ(as_prefix(rules[1]).decision, Decision::Forbidden);
    EXPECT_EQ(rules[2]->debug(), rules[3]->debug());
    EXPECT_EQ(twice.builder().pending_example_validations.size(), 3u);
}

// The rules of one program hold one copy of its text: a list of
// alternatives passed to many calls makes many rules of few programs.
TEST(PrefixRule, RulesOfOneProgramShareItsText) {
    // The list a gives three alternatives, repeats kept. The first call adds git, hg, git; the
    // second adds the same with rest ["x"]; the third adds one hg. That makes 4 git rules and 3 hg
    // rules.
    const Evaluation e =
        evaluate("a = ['git', 'hg', 'git']\nprefix_rule([a])\nprefix_rule([a, 'x'])\nprefix_rule(['hg'])\n");
    ASSERT_FALSE(e.error) << e.error->display();
    const auto& git = e.builder().rules_by_program.at("git");
    const auto& hg = e.builder().rules_by_program.at("hg");
    ASSERT_EQ(git.size(), 4u);
    ASSERT_EQ(hg.size(), 3u);
    // Rules of one program compare equal on the first pointer, not just on its text.
    for (const auto* rules : {&git, &hg}) {
        for (const RuleRef& rule : *rules) {
            EXPECT_EQ(as_prefix(rule).pattern.first, as_prefix(rules->front()).pattern.first);
        }
    }
    EXPECT_EQ(*as_prefix(git[3]).pattern.first, "git");
    EXPECT_EQ(*as_prefix(hg[2]).pattern.first, "hg");
    EXPECT_EQ(as_prefix(git[3]).pattern.rest->size(), 1u);
    // git[3] comes from the third alternative of the second call, so it is the third rule of the
    // second pending validation.
    EXPECT_EQ(e.builder().pending_example_validations.at(1).rules.at(2), git[3]);
}

// Call after call lengthens the lists of many programs by one rule each: a
// list has room for at most an eighth more rules than it holds, not twice
// as many, so that many programs of a few hundred rules each cost what their
// rules do.
TEST(PrefixRule, ProgramListsKeepLittleRoomBeyondTheirRules) {
    // The counts cover one rule, small lists and lists past a thousand. For 9 rules the bound is 9
    // + 1 + 1 = 11, and for 1000 rules it is 1126.
    for (const int calls : {1, 9, 129, 1000}) {
        SCOPED_TRACE(calls);
        std::string source = "a = ['git', 'hg']\n";
        for (int i = 0; i < calls; ++i) source += "prefix_rule([a])\n";
        const Evaluation e = evaluate(source);
        ASSERT_FALSE(e.error) << e.error->display();
        const auto& git = e.builder().rules_by_program.at("git");
        ASSERT_EQ(git.size(), static_cast<std::size_t>(calls));
        EXPECT_LE(git.capacity(), git.size() + git.size() / 8 + 1);
    }
}

TEST(PrefixRule, ExamplesAreSplitAndKept) {
    const Evaluation e = evaluate(
        "prefix_rule(['git'], match = ['git status', 'git commit -m \\'a b\\'', ['git', ''], 'a\\\\ b\"c\"'],\n"
        "            not_match = [['hg']])\n");
    ASSERT_FALSE(e.error) << e.error->display();
    const auto& pending = e.builder().pending_example_validations.at(0);
    ASSERT_EQ(pending.match_examples.size(), 4u);
    EXPECT_EQ(*pending.match_examples[0], words({"git", "status"}));
    EXPECT_EQ(*pending.match_examples[1], words({"git", "commit", "-m", "a b"}));
    EXPECT_EQ(*pending.match_examples[2], words({"git", ""}));
    EXPECT_EQ(*pending.match_examples[3], words({"a bc"}));
    ASSERT_EQ(pending.not_match_examples.size(), 1u);
    EXPECT_EQ(*pending.not_match_examples[0], words({"hg"}));
}

TEST(PrefixRule, LocationOfThePendingValidationIsTheCallSpanFromOne) {
    const Evaluation e = evaluate("# rules\nprefix_rule(['git'])\n\nx = 1; prefix_rule(\n    ['hg'],\n)\n");
    ASSERT_FALSE(e.error) << e.error->display();
    const auto& pending = e.builder().pending_example_validations;
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].location, (ErrorLocation{"policy.star", {{2, 1}, {2, 21}}}));
    EXPECT_EQ(pending[1].location, (ErrorLocation{"policy.star", {{4, 8}, {6, 2}}}));
}

// A text given as an example to many calls is split once: every call's
// example is the one list of words, and each location names the one file
// name rather than a copy of it.
TEST(PrefixRule, SharedExampleTextsAndTheFileNameAreHeldOnce) {
    // 'git  status' has two spaces, so it splits into the same words as 'git status' while being a
    // different text.
    const Evaluation e = evaluate("m = ['git  status', 'git log']\n"
                                  "prefix_rule(['git'], match = m, not_match = m)\n"
                                  "prefix_rule(['git'], match = ['git log', ['git', 'log'], 'git  status'])\n");
    ASSERT_FALSE(e.error) << e.error->display();
    const auto& pending = e.builder().pending_example_validations;
    ASSERT_EQ(pending.size(), 2u);
    const auto& first = pending[0];
    const auto& second = pending[1];
    ASSERT_EQ(first.match_examples.size(), 2u);
    ASSERT_EQ(second.match_examples.size(), 3u);
    EXPECT_EQ(*first.match_examples[0], words({"git", "status"}));
    // The same string passed as both match and not_match gives the same shared pointer.
    EXPECT_EQ(first.match_examples[0], first.not_match_examples[0]);
    EXPECT_EQ(first.match_examples[1], first.not_match_examples[1]);
    // Equal texts written as new literals in another call still reuse the first split.
    EXPECT_EQ(first.match_examples[1], second.match_examples[0]);
    EXPECT_EQ(first.match_examples[0], second.match_examples[2]);
    // A list is taken as it is, not looked up.
    EXPECT_EQ(*second.match_examples[1], words({"git", "log"}));
    EXPECT_NE(second.match_examples[1], second.match_examples[0]);

    // Both locations carry the file name, and they share its storage.
    ASSERT_TRUE(first.location && second.location);
    EXPECT_EQ(first.location->path, "policy.star");
    EXPECT_TRUE(first.location->path.shares_with(second.location->path));
}

TEST(PrefixRule, DirectCallWithoutSourceHasNoLocation) {
    // With no parsed module there is no call span, so the pending validation records no location.
    // The builtin itself returns None.
    PolicyBuilderCell cell;
    starlark::Evaluator eval(policy_builtins());
    eval.set_extra(cell);
    // The arguments are one positional list ["ls"] and no keywords.
    auto result = eval.call(*eval.globals().get("prefix_rule"), {{starlark::Value::list({starlark::Value::string("ls")})}, {}});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->is_none());
    ASSERT_EQ(cell.builder().pending_example_validations.size(), 1u);
    EXPECT_FALSE(cell.builder().pending_example_validations[0].location.has_value());
}

TEST(NetworkRule, RecordsTheNormalisedHostInCallOrder) {
    const Evaluation e = evaluate(
        "network_rule('Example.COM.', 'https', 'allow')\n"
        "network_rule(host = ' [::1]:443 ', protocol = 'http-connect', decision = 'deny', justification = ' j ')\n"
        "network_rule('example.com', 'socks5_udp', 'prompt')\n");
    ASSERT_FALSE(e.error) << e.error->display();
    // For network_rule, 'deny' is accepted and stored as Forbidden, http-connect is stored as
    // https, and the justification keeps its spaces. A missing justification prints as a dash.
    // Network rules queue no pending validations.
    EXPECT_EQ(snapshot(e.builder()),
              "network example.com https Allow -\n"
              "network ::1 https Forbidden  j \n"
              "network example.com socks5_udp Prompt -\n"
              "pending 0\n");
}

// One host normalisation case: ok says whether expected is the returned host or the InvalidRule
// message.
struct HostCase {
    const char* name;
    const char* raw;
    const char* expected;  // the host, or the InvalidRule message
    bool ok;
    // Makes test output show the case name rather than the struct's bytes.
    friend void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }
};

class NetworkRuleHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(NetworkRuleHost, Normalises) {
    const auto result = normalize_network_rule_host(GetParam().raw);
    if (GetParam().ok) {
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(*result, GetParam().expected);
    } else {
        ASSERT_FALSE(result.has_value()) << *result;
        // An error displays as "invalid rule: " followed by its message.
        EXPECT_EQ(result.error().display(), std::string("invalid rule: ") + GetParam().expected);
    }
}

constexpr const char* SCHEME_OR_PATH = "network_rule host must be a hostname or IP literal (without scheme or path)";

// Several cases keep odd text. A non-digit or empty port, or a port with no name before it, stays
// unstripped. Only ASCII letters are lowered. Inside brackets the trailing dot survives, because
// the space after it is trimmed only after dots are removed. Errors that quote the input quote it
// raw, spaces included.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkRuleHost,
    ::testing::Values(
        HostCase{"case_and_dot", "Example.COM.", "example.com", true},
        HostCase{"port_and_spaces", " example.com:8080 ", "example.com", true},
        HostCase{"dot_before_port", "example.com.:443", "example.com", true},
        HostCase{"two_dots", "example.com..", "example.com", true},
        HostCase{"bracketed", "[::1]", "::1", true},
        HostCase{"bracketed_port", "[::1]:443", "::1", true},
        HostCase{"bare_ipv6", "::1", "::1", true},
        HostCase{"link_local", "fe80::1", "fe80::1", true},
        HostCase{"bracketed_name", "[example.com]", "example.com", true},
        HostCase{"non_digit_port_kept", "example.com:abc", "example.com:abc", true},
        HostCase{"empty_port_kept", "example.com:", "example.com:", true},
        HostCase{"empty_name_kept", ":443", ":443", true},
        HostCase{"non_ascii_keeps_case", "\xC3\x89xample.COM", "\xC3\x89xample.com", true},
        HostCase{"dot_before_space_in_brackets", "[example.com. ]", "example.com.", true},
        HostCase{"suffix_letter", "[::1]x", "network_rule host contains an unsupported suffix: [::1]x", false},
        HostCase{"suffix_empty_port", " [::1]: ", "network_rule host contains an unsupported suffix:  [::1]: ", false},
        HostCase{"suffix_bad_port", "[::1]:44a", "network_rule host contains an unsupported suffix: [::1]:44a", false},
        HostCase{"unclosed_bracket", "[::1", "network_rule host has an invalid bracketed IPv6 literal", false},
        HostCase{"empty_brackets", "[]", "network_rule host cannot be empty", false},
        HostCase{"wildcard", "*.example.com", "network_rule host must be a specific host; wildcards are not allowed", false},
        HostCase{"scheme", "ftp://example.com", SCHEME_OR_PATH, false},
        HostCase{"path", "example.com/x", SCHEME_OR_PATH, false},
        HostCase{"query", "example.com?q", SCHEME_OR_PATH, false},
        HostCase{"fragment", "example.com#f", SCHEME_OR_PATH, false},
        HostCase{"inner_space", "exa mple.com", "network_rule host cannot contain whitespace", false},
        HostCase{"inner_unicode_space", "exa\xC2\xA0mple.com", "network_rule host cannot contain whitespace", false},
        HostCase{"empty", "", "network_rule host cannot be empty", false},
        HostCase{"spaces", "   ", "network_rule host cannot be empty", false},
        HostCase{"lone_dot", ".", "network_rule host cannot be empty", false}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

TEST(HostExecutable, StoresNormalisedPathsOncePerName) {
    // Paths are normalised and deduplicated within a call, and a later call for a name replaces
    // its earlier list. ls ends with no paths, and cat ends with /usr/bin/cat, its trailing slash
    // dropped. The snapshot lists names alphabetically.
    const Evaluation e = evaluate(
        "host_executable('git', ['/usr/bin/git', '/usr/local/bin/git'])\n"
        "host_executable('hg', ['/usr/bin/hg', '/usr/bin//hg', '/usr/bin/./hg', '/usr/bin/../bin/hg'])\n"
        "host_executable('ls', ['/bin/ls'])\n"
        "host_executable('ls', [])\n"
        "host_executable(name = 'cat', paths = ['/bin/cat'])\n"
        "host_executable('cat', ['/usr/bin/cat/'])\n");
    ASSERT_FALSE(e.error) << e.error->display();
    EXPECT_EQ(snapshot(e.builder()),
              "executable cat: /usr/bin/cat\n"
              "executable git: /usr/bin/git /usr/local/bin/git\n"
              "executable hg: /usr/bin/hg\n"
              "executable ls:\n"
              "pending 0\n");
}

// Repeats are dropped and first appearances kept in order, also among tens
// of thousands of paths, whichever way round the repeats come.
TEST(HostExecutable, KeepsTheFirstOfEachPathAmongMany) {
    // Each step adds /dN/git, the mirrored /dM/./git and /dN//git, so every path arrives in
    // several spellings. In the first half each mirror is new and comes after its plain form; in
    // the second half every path is already a repeat.
    constexpr int COUNT = 20000;
    std::string paths = "[";
    std::vector<std::string> expected;
    std::set<std::string> seen;
    for (int i = 0; i < COUNT; ++i) {
        const std::string name = "/d" + std::to_string(i);
        const std::string mirror = "/d" + std::to_string(COUNT - 1 - i);
        paths += "'" + name + "/git', '" + mirror + "/./git', '" + name + "//git', ";
        for (const std::string& path : {name + "/git", mirror + "/git"}) {
            if (seen.insert(path).second) expected.push_back(path);
        }
    }
    const Evaluation e = evaluate("host_executable('git', " + paths + "])\n");
    ASSERT_FALSE(e.error) << e.error->display();
    const auto& stored = *e.builder().host_executables_by_name.at("git");
    // Each of the 20,000 distinct paths is stored once, in first-seen order.
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(stored[i].as_path(), expected[i]) << i;
}

TEST(HostExecutable, LookupKeyIsThePlainLastComponent) {
    // The key is the last component after normalisation, with its case kept. The root has no key,
    // and neither does a last component that is not valid UTF-8.
    const auto key = [](const char* path) { return executable_path_lookup_key(*AbsolutePathBuf::try_from(path)); };
    EXPECT_EQ(key("/usr/bin/Git"), "Git");
    EXPECT_EQ(key("/usr/bin/../bin/git"), "git");
    EXPECT_EQ(key("/"), std::nullopt);
    EXPECT_EQ(key("/usr/bin/\xff"), std::nullopt);
}

// A failing call: its message as the interpreter reports it, and the builder
// left exactly as the prelude made it.
struct FailureCase {
    const char* name;
    const char* call;
    const char* message;
    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class FailingCall : public ::testing::TestWithParam<FailureCase> {};

// Gives the builder one rule of each kind, plus a pending validation with one example, before each
// failing call.
constexpr const char* PRELUDE =
    "prefix_rule(['git', 'status'], match = ['git status'])\n"
    "network_rule('example.com', 'https', 'allow')\n"
    "host_executable('git', ['/usr/bin/git'])\n";

TEST_P(FailingCall, FailsWithItsMessageAndAddsNothing) {
    Evaluation e;
    // evaluate_into adds to the same Evaluation, so the failing call runs against the prelude's
    // builder.
    evaluate_into(e, PRELUDE);
    ASSERT_FALSE(e.error) << e.error->display();
    const std::string before = snapshot(e.builder());
    evaluate_into(e, GetParam().call);
    ASSERT_TRUE(e.error.has_value());
    EXPECT_EQ(e.message(), GetParam().message);
    EXPECT_EQ(e.error->span()->start(), (starlark::LineCol{0, 0}));
    EXPECT_EQ(snapshot(e.builder()), before);
    EXPECT_EQ(e.builder().rules_by_program.at("git").size(), 1u);
    // A failed call must still release its borrow of the builder.
    EXPECT_FALSE(e.cell->is_borrowed());
}

// 'deny' is a decision only for network_rule. A justification of spaces and a tab is refused as
// empty, even though ' why ' is kept untrimmed. An example that is only a comment splits into no
// words and is refused as empty.
INSTANTIATE_TEST_SUITE_P(
    PrefixRule, FailingCall,
    ::testing::Values(
        FailureCase{"deny_is_no_decision", "prefix_rule(['git'], decision = 'deny')", "invalid decision: deny"},
        FailureCase{"blank_justification", "prefix_rule(['git'], justification = ' \\t ')",
                    "invalid rule: justification cannot be empty"},
        FailureCase{"empty_pattern", "prefix_rule([])", "invalid pattern element: pattern cannot be empty"},
        FailureCase{"empty_alternatives", "prefix_rule([[]])",
                    "invalid pattern element: pattern alternatives cannot be empty"},
        FailureCase{"int_element", "prefix_rule(['git', 1])",
                    "invalid pattern element: pattern element must be a string or list of strings (got int)"},
        FailureCase{"tuple_element", "prefix_rule(['git', ('a', 'b')])",
                    "invalid pattern element: pattern element must be a string or list of strings (got tuple)"},
        FailureCase{"none_alternative", "prefix_rule(['git', ['a', None]])",
                    "invalid pattern element: pattern alternative must be a string (got NoneType)"},
        FailureCase{"bad_shell_syntax", "prefix_rule(['git'], match = ['git \\'oops'])",
                    "invalid example: example string has invalid shell syntax"},
        FailureCase{"trailing_backslash", "prefix_rule(['git'], not_match = ['git \\\\'])",
                    "invalid example: example string has invalid shell syntax"},
        FailureCase{"blank_example", "prefix_rule(['git'], match = ['   '])",
                    "invalid example: example cannot be an empty string"},
        FailureCase{"comment_example", "prefix_rule(['git'], match = ['# only a comment'])",
                    "invalid example: example cannot be an empty string"},
        FailureCase{"empty_list_example", "prefix_rule(['git'], match = [[]])",
                    "invalid example: example cannot be an empty list"},
        FailureCase{"int_token", "prefix_rule(['git'], match = [['git', 2]])",
                    "invalid example: example tokens must be strings (got int)"},
        FailureCase{"int_example", "prefix_rule(['git'], not_match = [3])",
                    "invalid example: example must be a string or list of strings (got int)"},
        FailureCase{"dict_example", "prefix_rule(['git'], match = [{}])",
                    "invalid example: example must be a string or list of strings (got dict)"},
        // Decision is checked before the pattern, the pattern before the examples.
        FailureCase{"decision_first", "prefix_rule([], decision = 'nope', match = [3])", "invalid decision: nope"},
        FailureCase{"pattern_before_examples", "prefix_rule([1], match = [3])",
                    "invalid pattern element: pattern element must be a string or list of strings (got int)"},
        FailureCase{"string_pattern", "prefix_rule('git')", "parameter `pattern` of `prefix_rule` must be list, got string"},
        FailureCase{"none_decision", "prefix_rule(['git'], decision = None)",
                    "parameter `decision` of `prefix_rule` must be string, got NoneType"},
        FailureCase{"string_match", "prefix_rule(['git'], match = 'git status')",
                    "parameter `match` of `prefix_rule` must be list, got string"},
        FailureCase{"unknown_keyword", "prefix_rule(['git'], foo = 1)",
                    "unexpected keyword argument `foo` in call to `prefix_rule`"},
        FailureCase{"sixth_positional", "prefix_rule(['git'], 'allow', [], [], 'j', 6)",
                    "too many positional arguments in call to `prefix_rule` (at most 5, got 6)"},
        FailureCase{"missing_pattern", "prefix_rule(decision = 'allow')",
                    "missing required parameter `pattern` in call to `prefix_rule`"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Protocols are matched exactly and untrimmed, and they are checked before the host. A wildcard
// host with protocol ftp therefore reports the protocol.
INSTANTIATE_TEST_SUITE_P(
    NetworkRule, FailingCall,
    ::testing::Values(
        FailureCase{"upper_case_protocol", "network_rule('example.org', 'HTTP', 'allow')",
                    "invalid rule: network_rule protocol must be one of http, https, socks5_tcp, socks5_udp (got HTTP)"},
        FailureCase{"spaced_protocol", "network_rule('example.org', ' http', 'allow')",
                    "invalid rule: network_rule protocol must be one of http, https, socks5_tcp, socks5_udp (got  http)"},
        FailureCase{"protocol_before_host", "network_rule('*.example.org', 'ftp', 'allow')",
                    "invalid rule: network_rule protocol must be one of http, https, socks5_tcp, socks5_udp (got ftp)"},
        FailureCase{"capital_deny", "network_rule('example.org', 'http', 'Deny')", "invalid decision: Deny"},
        FailureCase{"empty_justification", "network_rule('example.org', 'http', 'allow', '')",
                    "invalid rule: justification cannot be empty"},
        FailureCase{"wildcard_host", "network_rule('*.example.org', 'http', 'allow')",
                    "invalid rule: network_rule host must be a specific host; wildcards are not allowed"},
        FailureCase{"missing_decision", "network_rule('example.org', 'http')",
                    "missing required parameter `decision` in call to `network_rule`"},
        FailureCase{"int_host", "network_rule(1, 'http', 'allow')",
                    "parameter `host` of `network_rule` must be string, got int"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A name must be one plain component. Each path must be absolute, and its last component must
// equal the name, compared case-sensitively. Errors quote the path as written, as with
// /usr/bin/git/.., whose last component is not git.
INSTANTIATE_TEST_SUITE_P(
    HostExecutable, FailingCall,
    ::testing::Values(
        FailureCase{"empty_name", "host_executable('', [])", "invalid rule: host_executable name cannot be empty"},
        FailureCase{"dot_slash", "host_executable('./git', [])",
                    "invalid rule: host_executable name must be a bare executable name (got ./git)"},
        FailureCase{"relative", "host_executable('bin/git', [])",
                    "invalid rule: host_executable name must be a bare executable name (got bin/git)"},
        FailureCase{"leading_slash", "host_executable('/git', [])",
                    "invalid rule: host_executable name must be a bare executable name (got /git)"},
        FailureCase{"trailing_slash", "host_executable('git/', [])",
                    "invalid rule: host_executable name must be a bare executable name (got git/)"},
        FailureCase{"dot", "host_executable('.', [])",
                    "invalid rule: host_executable name must be a bare executable name (got .)"},
        FailureCase{"dot_dot", "host_executable('..', [])",
                    "invalid rule: host_executable name must be a bare executable name (got ..)"},
        FailureCase{"relative_path", "host_executable('git', ['/usr/bin/git', 'usr/bin/git'])",
                    "invalid rule: host_executable paths must be absolute (got usr/bin/git)"},
        FailureCase{"empty_path", "host_executable('git', [''])", "invalid rule: host_executable paths must be absolute (got )"},
        FailureCase{"int_path", "host_executable('git', [1])", "invalid rule: host_executable paths must be strings (got int)"},
        FailureCase{"other_basename", "host_executable('git', ['/usr/bin/hg'])",
                    "invalid rule: host_executable path `/usr/bin/hg` must have basename `git`"},
        FailureCase{"root", "host_executable('git', ['/'])",
                    "invalid rule: host_executable path `/` must have basename `git`"},
        FailureCase{"case_differs", "host_executable('Git', ['/usr/bin/git'])",
                    "invalid rule: host_executable path `/usr/bin/git` must have basename `Git`"},
        FailureCase{"parent_after_name", "host_executable('git', ['/usr/bin/git/..'])",
                    "invalid rule: host_executable path `/usr/bin/git/..` must have basename `git`"},
        FailureCase{"string_paths", "host_executable('git', '/usr/bin/git')",
                    "parameter `paths` of `host_executable` must be list, got string"},
        FailureCase{"missing_paths", "host_executable('git')",
                    "missing required parameter `paths` in call to `host_executable`"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(PrefixRule, CopiesOfTheJustificationCountAgainstTheEvaluationBudget) {
    // One rule per alternative, each with its own copy of the justification:
    // 20,000 copies of 4 KiB would be 80 MB from a 100 KB text.
    std::string alternatives = "a = [";
    // Twenty thousand alternatives of the one program p would make 20,000 rules.
    for (int i = 0; i < 20000; ++i) alternatives += "'p', ";
    alternatives += "]\nj = '" + std::string(4096, 'x') + "'\n";
    Evaluation e;
    evaluate_into(e, PRELUDE);
    ASSERT_FALSE(e.error);
    const std::string before = snapshot(e.builder());
    evaluate_into(e, alternatives + "prefix_rule([a], justification = j)\n");
    ASSERT_TRUE(e.error.has_value());
    EXPECT_EQ(e.error->display(),
              "policy.star:3:1: evaluation exceeds its budget of 2097152 values built or passed to calls");
    EXPECT_EQ(snapshot(e.builder()), before);
    EXPECT_FALSE(e.cell->is_borrowed());

    // The same alternatives with a short justification stay within the budget.
    const Evaluation fits = evaluate(alternatives + "prefix_rule([a], justification = 'short')\n");
    ASSERT_FALSE(fits.error) << fits.error->display();
    EXPECT_EQ(fits.builder().rules_by_program.at("p").size(), 20000u);
}

// The allowance the README states: a text of literals up to 1 MiB fits the
// budget while the justifications its calls copy come to at most 4 MiB; its
// example, 33.6 MB of copies from 22 KB, does not.
TEST(PrefixRule, LiteralTextsFitTheBudgetWithinTheJustificationAllowance) {
    // Each alternative is the empty string written in three bytes, so count alternatives take 3 ×
    // count bytes of source.
    const auto alternatives = [](std::size_t count) {
        std::string list = "[";
        for (std::size_t i = 0; i < count; ++i) list += "'',";
        return list + "]";
    };
    // One literal plus 2,100 more gives 2,101 rules, each copying a 16,000-byte justification.
    // That is 33,616,000 bytes from under 23,000 bytes of text.
    const std::string refused =
        "prefix_rule([[\"\"," + alternatives(2100).substr(1) + "], justification = \"" + std::string(16000, 'j') + "\")\n";
    EXPECT_LT(refused.size(), 23'000u);
    const Evaluation too_many_copies = evaluate(refused);
    ASSERT_TRUE(too_many_copies.error.has_value());
    EXPECT_EQ(too_many_copies.error->display(),
              "policy.star:1:1: evaluation exceeds its budget of 2097152 values built or passed to calls");

    // The densest alternatives ("'',", three bytes each) to the size limit,
    // with up to 4 MiB of justification copies: 12 bytes to each of 349,000
    // rules, or 16 bytes to each of 262,144 and the rest without.
    constexpr std::size_t ALLOWANCE = 4 << 20;
    const std::string twelve = "prefix_rule([" + alternatives(349'000) + "], justification = 'twelve bytes')\n";
    // 262,144 rules take 16 bytes each, exactly the allowance. The second call adds 87,000 rules
    // with no justification, for 349,144 in all.
    const std::string sixteen = "prefix_rule([" + alternatives(ALLOWANCE / 16) +
                                "], justification = 'sixteen bytes...')\nprefix_rule([" + alternatives(87'000) + "])\n";
    static_assert(349'000 * 12 <= ALLOWANCE);
    for (const std::string& source : {twelve, sixteen}) {
        ASSERT_LE(source.size(), starlark::MAX_SOURCE_BYTES);
        const Evaluation fits = evaluate(source);
        ASSERT_FALSE(fits.error) << fits.error->display();
        // Every alternative is the empty string, so all the rules sit under the program "".
        EXPECT_GE(fits.builder().rules_by_program.at("").size(), 349'000u);
    }
}

TEST(PolicyBuiltins, ErrorDisplayCarriesThePositionOfTheCall) {
    // The location is the line and column where the failing call starts, counted from one, with
    // the blank line and the comment line counted.
    const Evaluation e = evaluate("prefix_rule(['git'])\n\n  # note\nnetwork_rule('a', 'http', 'allow',\n  justification = '')\n");
    ASSERT_TRUE(e.error.has_value());
    EXPECT_EQ(e.error->display(), "policy.star:4:1: invalid rule: justification cannot be empty");
    // Wrapped in a general Error, the same text gains the "starlark error: " prefix.
    EXPECT_EQ(Error(Error::Starlark{*e.error}).display(),
              "starlark error: policy.star:4:1: invalid rule: justification cannot be empty");
}

TEST(PolicyBuiltins, AreRegisteredOnceWithTheirParameterNames) {
    // The builtins are registered as a named static value whose recorded location is in
    // parser.cpp. It holds the same globals object that policy_builtins() returns.
    const auto registration = starlark::find_static_value(POLICY_BUILTINS_STATICS_NAME);
    ASSERT_TRUE(registration.has_value());
    EXPECT_NE(std::string_view(registration->location.file_name()).find("parser.cpp"), std::string_view::npos);
    const auto& globals = registration->get();
    EXPECT_EQ(globals.get(), policy_builtins().get());
    EXPECT_EQ(globals->names(), (std::vector<std::string_view>{"prefix_rule", "network_rule", "host_executable"}));
    for (const char* name :
         {"pattern", "decision", "match", "not_match", "justification", "host", "protocol", "name", "paths"}) {
        // Every parameter name must be a static string.
        EXPECT_TRUE(starlark::is_static_string(name)) << name;
    }
    // Optional parameters are marked with ? in the signature.
    EXPECT_EQ(globals->get("prefix_rule")->as_function()->signature(),
              "prefix_rule(pattern: list, decision?: string, match?: list, not_match?: list, justification?: string) "
              "-> None");
    EXPECT_EQ(globals->get("network_rule")->as_function()->signature(),
              "network_rule(host: string, protocol: string, decision: string, justification?: string) -> None");
    EXPECT_EQ(globals->get("host_executable")->as_function()->signature(),
              "host_executable(name: string, paths: list) -> None");
}

TEST(PolicyBuiltins, EvaluationsOnTwoThreadsEachFillTheirOwnBuilder) {
    // Each thread evaluates 50 times into its own Evaluation. The counts show that the evaluations
    // add up within one builder and never reach the other thread's builder.
    Evaluation first;
    Evaluation second;
    std::thread a([&] {
        for (int i = 0; i < 50; ++i) evaluate_into(first, "prefix_rule(['git'])\nnetwork_rule('a.example', 'http', 'allow')\n");
    });
    std::thread b([&] {
        for (int i = 0; i < 50; ++i) evaluate_into(second, "host_executable('ls', ['/bin/ls'])\nprefix_rule(['hg'])\n");
    });
    a.join();
    b.join();
    ASSERT_FALSE(first.error);
    ASSERT_FALSE(second.error);
    EXPECT_EQ(first.builder().rules_by_program.at("git").size(), 50u);
    EXPECT_EQ(first.builder().network_rules.size(), 50u);
    EXPECT_TRUE(first.builder().host_executables_by_name.empty());
    EXPECT_FALSE(first.builder().rules_by_program.contains("hg"));
    EXPECT_EQ(second.builder().rules_by_program.at("hg").size(), 50u);
    EXPECT_TRUE(second.builder().network_rules.empty());
}

using PolicyBuiltinsDeathTest = ::testing::Test;

TEST_F(PolicyBuiltinsDeathTest, StopWithoutTheBuilder) {
    // The threadsafe style runs each death statement in a freshly started copy of the test binary
    // rather than a forked one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto module = starlark::parse_module("policy.star", "network_rule('a', 'http', 'allow')\n");
    ASSERT_TRUE(module.has_value());
    // With no extra set at all, the builtin stops when it looks for its builder.
    EXPECT_DEATH(
        {
            starlark::Evaluator eval(policy_builtins());
            (void)starlark::eval_module(*module, eval);
        },
        "^policy_builder requires Evaluator\\.extra to be populated\n");
    // Setting a PolicyBuilder directly, instead of a PolicyBuilderCell, still stops with a message
    // naming PolicyBuilder.
    EXPECT_DEATH(
        {
            starlark::Evaluator eval(policy_builtins());
            PolicyBuilder foreign;
            eval.set_extra(foreign);
            (void)starlark::eval_module(*module, eval);
        },
        "^Evaluator\\.extra must contain a PolicyBuilder\n");
    // A mutable borrow held for the whole evaluation makes the builtin's own borrow fail.
    EXPECT_DEATH(
        {
            starlark::Evaluator eval(policy_builtins());
            PolicyBuilderCell cell;
            eval.set_extra(cell);
            auto held = cell.borrow_mut();
            (void)starlark::eval_module(*module, eval);
        },
        "^PolicyBuilder already borrowed\n");
}

}  // namespace
}  // namespace qv::execpolicy
