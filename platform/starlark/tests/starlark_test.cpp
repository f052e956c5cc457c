/*
 * Tests a restricted Starlark front end and evaluator: literal parsing, refusal of unsupported
 * syntax with file:line:column messages, argument binding for native functions, line-end handling,
 * limits on nesting, source size and evaluation work, keyed hashing with the key index, and a
 * registry of static values. Many tests go through `run`, which parses text as "policy.star" and
 * evaluates it against globals holding one native function, `record`. That function reaches a
 * Recorder through the evaluator's extra slot and appends its bound arguments and its caller's
 * span. Tests then inspect the Recorder, or an evaluator handed back through `run`'s out-parameter
 * for module variables and cost counters. Hash tests install a fixed key with
 * ScopedHashKeyForTests to contrast it with the process's own key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "starlark/evaluator.hpp"
#include "starlark/globals.hpp"
#include "starlark/hash.hpp"
#include "starlark/key_index.hpp"
#include "starlark/registry.hpp"
#include "starlark/syntax.hpp"

namespace qv::starlark {
namespace {

// A function that records what it was called with and where from.
struct Recorder {
    // One entry per call of `record`, in call order; each entry is indexed by declared parameter
    // position (0 text, 1 items, 2 extra), and an optional parameter left out is an empty slot.
    std::vector<BoundArguments> calls;
    // Span of the innermost call-stack frame at each call; it is empty when the call was made
    // directly through Evaluator::call rather than from source.
    std::vector<std::optional<FileSpan>> spans;
};

// Builds fresh globals on each call. `record` takes a required string `text`, an optional list
// `items` and an optional `extra` of any type, and returns None. It fails with a Native error when
// the extra slot holds no Recorder, or when `text` is "fail"; in that case the call is recorded
// before it fails.
std::shared_ptr<const Globals> recording_globals() {
    GlobalsBuilder builder;
    builder.function(std::make_shared<NativeFunction>(
        "record",
        std::vector<Param>{{"text", ParamType::String, true}, {"items", ParamType::List, false},
                           {"extra", ParamType::Any, false}},
        [](Evaluator& eval, const BoundArguments& args) -> Result<Value> {
            // extra_as yields null when the slot is empty or holds another type (see the
            // extra-slot test), so a call without a Recorder reports an error instead of
            // dereferencing null.
            Recorder* recorder = eval.extra_as<Recorder>();
            if (recorder == nullptr) return std::unexpected(StarlarkError(StarlarkError::Kind::Native, "no recorder"));
            // Recording comes before the "fail" check, so a call that fails still shows up in
            // `calls` and `spans`.
            recorder->calls.push_back(args);
            // The last frame is this call's own frame; calls made from source carry their span,
            // while direct calls carry none.
            recorder->spans.push_back(eval.call_stack().back().span);
            // `text` is required and string-typed, so binding has already filled slot 0 with a
            // string; the as_string check only guards the comparison.
            if (args[0]->as_string() && *args[0]->as_string() == "fail") {
                return std::unexpected(StarlarkError(StarlarkError::Kind::Native, "asked to fail"));
            }
            return Value::none();
        }));
    // The builder is consumed by build(), hence the move.
    return std::move(builder).build();
}

// A parse error returns before any evaluator exists, so `out` is left untouched in that case.
// After evaluation, `out` receives the evaluator whether evaluation succeeded or failed, so tests
// can read its variables and counters. Its extra slot still refers to the caller's recorder,
// because set_extra keeps the object's address (the extra-slot test shows this).
Result<void> run(std::string_view source, Recorder& recorder, Evaluator* out = nullptr) {
    auto module = parse_module("policy.star", std::string(source));
    if (!module) return std::unexpected(module.error());
    Evaluator eval(recording_globals());
    eval.set_extra(recorder);
    auto result = eval_module(*module, eval);
    if (out) *out = std::move(eval);
    return result;
}

// Returns the full displayed error, "file:line:column: message", with line and column counted from
// 1. On success it returns "<no error>", so a failed comparison shows plainly that the text was
// accepted.
std::string error_of(std::string_view source) {
    Recorder recorder;
    auto result = run(source, recorder);
    return result ? std::string("<no error>") : result.error().display();
}

// These names are the ones that appear in error messages, such as "must be string, got int".
TEST(StarlarkValues, TypeNames) {
    EXPECT_EQ(Value::none().type_name(), "NoneType");
    EXPECT_EQ(Value::boolean(true).type_name(), "bool");
    EXPECT_EQ(Value::integer(1).type_name(), "int");
    EXPECT_EQ(Value::string("a").type_name(), "string");
    EXPECT_EQ(Value::list({}).type_name(), "list");
    EXPECT_EQ(Value::tuple({}).type_name(), "tuple");
    EXPECT_EQ(Value::dict({}).type_name(), "dict");
    EXPECT_EQ(recording_globals()->get("record")->type_name(), "function");
}

// A tuple holding a list shares that list object, so freezing the tuple freezes the very list
// `inner` names. Lists are never hashable; a tuple of strings is.
TEST(StarlarkValues, FreezeReachesListsInsideTuples) {
    Value inner = Value::list({Value::integer(1)});
    Value outer = Value::tuple({inner});
    EXPECT_FALSE(inner.is_frozen());
    outer.freeze();
    EXPECT_TRUE(inner.is_frozen());
    EXPECT_FALSE(Value::list({}).is_hashable());
    EXPECT_TRUE(Value::tuple({Value::string("a")}).is_hashable());
}

// The cases show the order of binding checks: argument count, unknown keywords and duplicates
// first, then each parameter in declared order, checked for presence and type before the next one.
TEST(StarlarkBinding, ErrorsNameTheParameterAndCheckInDeclaredOrder) {
    const NativeFunction f("f", {{"a", ParamType::String, true}, {"b", ParamType::List, true}, {"c", ParamType::String, false}},
                           [](Evaluator&, const BoundArguments&) -> Result<Value> { return Value::none(); });
    struct Case {
        const char* name;
        Arguments args;
        const char* message;
    };
    // In "first_param_first", `a` is an int and `b` is missing; the error names `a`, so a type
    // error on an earlier parameter beats a missing later one. In "none_is_not_a_string", an
    // optional parameter given None is still type-checked and refused.
    const Case cases[] = {
        {"too_many", {{Value::string("x"), Value::list({}), Value::string("y"), Value::none()}, {}},
         "too many positional arguments in call to `f` (at most 3, got 4)"},
        {"unknown_keyword", {{Value::string("x")}, {{"d", Value::none()}}},
         "unexpected keyword argument `d` in call to `f`"},
        {"given_twice", {{Value::string("x")}, {{"a", Value::string("y")}}},
         "parameter `a` given more than once in call to `f`"},
        {"missing_b", {{Value::string("x")}, {}}, "missing required parameter `b` in call to `f`"},
        // `a` has the wrong type and `b` is missing: `a` comes first.
        {"first_param_first", {{Value::integer(1)}, {}}, "parameter `a` of `f` must be string, got int"},
        {"none_is_not_a_string", {{Value::string("x"), Value::list({})}, {{"c", Value::none()}}},
         "parameter `c` of `f` must be string, got NoneType"},
        {"tuple_is_not_a_list", {{Value::string("x"), Value::tuple({})}, {}},
         "parameter `b` of `f` must be list, got tuple"},
    };
    // Each case must fail to bind, and its message must match exactly; the case name is streamed
    // so a failure shows which one.
    for (const Case& c : cases) {
        auto bound = f.bind(c.args);
        ASSERT_FALSE(bound.has_value()) << c.name;
        EXPECT_EQ(bound.error().message(), c.message) << c.name;
    }
    // `b` given by keyword fills slot 1 even though `a` came positionally; `c`, never given,
    // leaves slot 2 empty instead of holding None.
    auto bound = f.bind({{Value::string("x")}, {{"b", Value::list({})}}});
    ASSERT_TRUE(bound.has_value());
    EXPECT_TRUE((*bound)[1].has_value());
    EXPECT_FALSE((*bound)[2].has_value());
    // In the signature, an optional parameter is marked with `?` after its name, and the return
    // type is shown as None.
    EXPECT_EQ(f.signature(), "f(a: string, b: list, c?: string) -> None");
}

// One source exercises comments, raw and triple-quoted strings, escapes, hex/octal/binary ints,
// None/True/False, empty and one-element tuples, dicts, keyword arguments, trailing commas and `;`
// between statements.
TEST(StarlarkFrontEnd, LiteralsReachTheFunction) {
    Recorder recorder;
    ASSERT_TRUE(run("# a comment\n"
                    "x = ['a', \"b\", r'\\n', '\\x41\\u00e9\\101', 0x10, 0o17, 0b11, 42, None, True, False, (), (1,), {'k': 'v'}]\n"
                    "record(\n"
                    "    '''multi\n"
                    "line''',  # trailing comment\n"
                    "    items = x,\n"
                    ")\n"
                    "record(\"\"\"it's \\\"q\\\"\"\"\", extra = ('a', 'b')); record('z')\n",
                    recorder));
    // The third call comes after `;` on the same line, so there are three calls in all.
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(*recorder.calls[0][0]->as_string(), "multi\nline");
    // The list has 14 items: 'a', "b", the raw string, the escaped string, four ints, None, True,
    // False, (), (1,) and the dict, at indices 0 through 13.
    const auto& items = *recorder.calls[0][1]->as_list();
    ASSERT_EQ(items.size(), 14u);
    EXPECT_EQ(*items[2].as_string(), "\\n");
    EXPECT_EQ(*items[3].as_string(), "A\xC3\xA9" "A");
    // Traced: 0x10 is 16, 0o17 is 15 and 0b11 is 3.
    EXPECT_EQ(*items[4].as_int(), 16);
    EXPECT_EQ(*items[5].as_int(), 15);
    EXPECT_EQ(*items[6].as_int(), 3);
    EXPECT_TRUE(items[8].is_none());
    EXPECT_TRUE(*items[9].as_bool());
    EXPECT_EQ(items[11].as_tuple()->size(), 0u);
    EXPECT_EQ(items[12].as_tuple()->size(), 1u);
    EXPECT_EQ(items[13].as_dict()->size(), 1u);
    // In a triple-double-quoted string, the lone `'` and the escaped `\"` both come through as
    // plain quote characters.
    EXPECT_EQ(*recorder.calls[1][0]->as_string(), "it's \"q\"");
    // `extra` is declared Any, so a tuple is accepted there even though `items` refuses one.
    EXPECT_EQ(recorder.calls[1][2]->type_name(), "tuple");
}

TEST(StarlarkFrontEnd, CallSpansResolveToLinesAndColumns) {
    Recorder recorder;
    ASSERT_TRUE(run("\nrecord('a')\n  # indented comment\nrecord(\n  'b',\n)\n", recorder));
    ASSERT_EQ(recorder.spans.size(), 2u);
    ASSERT_TRUE(recorder.spans[0].has_value());
    EXPECT_EQ(recorder.spans[0]->filename(), "policy.star");
    EXPECT_EQ(recorder.spans[0]->start(), (LineCol{1, 0}));
    EXPECT_EQ(recorder.spans[0]->end(), (LineCol{1, 11}));
    EXPECT_EQ(recorder.spans[1]->start(), (LineCol{3, 0}));
    EXPECT_EQ(recorder.spans[1]->end(), (LineCol{5, 1}));
}

// `display` is the whole text error_of must return; PrintTo makes gtest print the case name
// instead of the raw bytes of the struct.
struct RefusalCase {
    const char* name;
    const char* source;
    const char* display;
    friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
};

class StarlarkRefusals : public testing::TestWithParam<RefusalCase> {};

// Each case must fail with exactly its message, whose position points at the offending token.
TEST_P(StarlarkRefusals, AreErrorsAtTheirPosition) { EXPECT_EQ(error_of(GetParam().source), GetParam().display); }

// Case names become test names, so each must be unique and made of letters, digits and
// underscores. Worked columns: in "x = 'a' + 'b'" the `+` is the 9th character; in "record(text =
// 'a', [])" the `[` is the 20th. In "int_overflow", the literal is one past the largest 64-bit
// signed integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, StarlarkRefusals,
    testing::Values(
        RefusalCase{"def", "record('a')\ndef f():\n  pass\n", "policy.star:2:1: `def` is not supported in policy files"},
        RefusalCase{"if", "if True:\n  record('a')\n", "policy.star:1:1: `if` is not supported in policy files"},
        RefusalCase{"load", "load('x.star', 'y')\n", "policy.star:1:1: `load` is not supported in policy files"},
        RefusalCase{"comprehension", "x = [a for a in []]\n", "policy.star:1:8: `for` is not supported in policy files"},
        RefusalCase{"operator", "x = 'a' + 'b'\n", "policy.star:1:9: unexpected character `+`"},
        RefusalCase{"attribute", "x = 'a'.upper()\n", "policy.star:1:8: unexpected character `.`"},
        RefusalCase{"indexing", "x = [1]\ny = x[0]\n", "policy.star:2:6: unexpected `[`"},
        RefusalCase{"float", "x = 1.5\n", "policy.star:1:5: float literals are not supported"},
        RefusalCase{"leading_zero", "x = 007\n", "policy.star:1:5: invalid int literal `007`"},
        RefusalCase{"int_overflow", "x = 9223372036854775808\n",
                    "policy.star:1:5: int literal `9223372036854775808` is out of range"},
        RefusalCase{"indentation", "x = 1\n  y = 2\n", "policy.star:2:3: unexpected indentation"},
        RefusalCase{"unterminated", "x = 'abc\n", "policy.star:1:5: unterminated string literal"},
        RefusalCase{"unterminated_triple", "x = '''abc\n", "policy.star:1:5: unterminated string literal"},
        RefusalCase{"bad_escape", "x = '\\q'\n", "policy.star:1:6: invalid escape sequence `\\q`"},
        RefusalCase{"surrogate", "x = '\\ud800'\n", "policy.star:1:6: escape names no Unicode scalar value"},
        RefusalCase{"byte_string", "x = b'a'\n", "policy.star:1:5: string prefix `b` is not supported"},
        RefusalCase{"unclosed", "record('a',\n", "policy.star:1:7: unclosed `(`"},
        RefusalCase{"stray_close", "x = 1)\n", "policy.star:1:6: unexpected `)`"},
        RefusalCase{"positional_after_keyword", "record(text = 'a', [])\n",
                    "policy.star:1:20: positional argument after keyword argument"},
        RefusalCase{"assign_to_call", "record('a') = 1\n", "policy.star:1:13: only a plain name can be assigned to"},
        RefusalCase{"assign_to_none", "None = 1\n", "policy.star:1:1: cannot assign to `None`"},
        RefusalCase{"two_expressions", "record('a') record('b')\n", "policy.star:1:13: unexpected name `record`"},
        RefusalCase{"star_args", "record(*x)\n", "policy.star:1:8: unexpected character `*`"},
        RefusalCase{"invalid_utf8", "x = '\xff'\n", "policy.star:1:6: source is not valid UTF-8"},
        RefusalCase{"control_character", "x = 1\x01\n", "policy.star:1:6: unexpected character U+0001"},
        RefusalCase{"undefined_name", "record(y)\n", "policy.star:1:8: variable `y` not found"},
        RefusalCase{"not_callable", "x = 1\nx()\n", "policy.star:2:1: value of type `int` is not callable"},
        RefusalCase{"unhashable_key", "x = {[]: 1}\n", "policy.star:1:6: value of type `list` cannot be a dict key"},
        RefusalCase{"duplicate_key", "x = {'a': 1, 'a': 2}\n", "policy.star:1:14: duplicate dict key"},
        RefusalCase{"binding_error_at_call", "record('a')\nrecord(text = 1)\n",
                    "policy.star:2:1: parameter `text` of `record` must be string, got int"},
        RefusalCase{"native_error_at_call", "x = 1\n  # c\nrecord('fail')\n", "policy.star:3:1: asked to fail"},
        // A lone CR shows as a line end but is none: it is refused wherever
        // it stands outside a string, so no text after it can hide.
        RefusalCase{"lone_cr_ends_comment", "record('a') # c\rrecord('fail')\r",
                    "policy.star:1:16: carriage return without a line feed: lines must end in LF or CRLF"},
        RefusalCase{"lone_cr_after_first_line_comment", "# c\rrecord('fail')\r",
                    "policy.star:1:4: carriage return without a line feed: lines must end in LF or CRLF"},
        RefusalCase{"lone_cr_between_statements", "record('a')\rrecord('b')\n",
                    "policy.star:1:12: carriage return without a line feed: lines must end in LF or CRLF"},
        RefusalCase{"lone_cr_inside_brackets", "record(\r\n  'a',\r  'b')\n",
                    "policy.star:2:7: carriage return without a line feed: lines must end in LF or CRLF"},
        RefusalCase{"lone_cr_as_indentation", "x = 1\n  \rrecord('a')\n",
                    "policy.star:2:3: carriage return without a line feed: lines must end in LF or CRLF"},
        RefusalCase{"lone_cr_at_the_end", "record('a')\r",
                    "policy.star:1:12: carriage return without a line feed: lines must end in LF or CRLF"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(StarlarkFrontEnd, CrLfEndsLinesAndACrInAStringIsText) {
    Recorder recorder;
    ASSERT_TRUE(run("# c\r\nrecord('a\rb') # c\r\n\r\nrecord(\r\n  '''x\ry''',\r\n)\r\nrecord('''x\r\r\ny''')\r\n", recorder)
                    .has_value());
    ASSERT_EQ(recorder.calls.size(), 3u);
    // This CR sits inside an ordinary single-quoted string, where a lone CR outside a string would
    // be refused.
    EXPECT_EQ(*recorder.calls[0][0]->as_string(), "a\rb");
    EXPECT_EQ(*recorder.calls[1][0]->as_string(), "x\ry");
    // A CR alone is text; the CRLF after it ends the line.
    EXPECT_EQ(*recorder.calls[2][0]->as_string(), "x\r\ny");
    EXPECT_EQ(recorder.spans[1]->start(), (LineCol{3, 0}));
}

// A text saved with CRLF line ends: each case's LF form and its CRLF twin
// give the function the same string.
struct LineEndCase {
    // Used only as the printed name of the case.
    const char* name;
    const char* source;  // with LF line ends
    // The exact string `record` must receive from both the LF text and its CRLF twin.
    const char* value;
    friend void PrintTo(const LineEndCase& c, std::ostream* out) { *out << c.name; }
};

class StarlarkLineEnds : public testing::TestWithParam<LineEndCase> {};

// The twin turns every LF into CRLF, including those inside strings. So a CRLF inside a
// triple-quoted string must come through as a single "\n", and a backslash before CRLF must
// continue the line just as before LF.
TEST_P(StarlarkLineEnds, CrLfTwinMeansWhatTheLfTextMeans) {
    std::string crlf;
    // Only LF bytes are replaced; a CR already in the source, as in "lone_cr_stays", is left as it
    // is.
    for (const char c : std::string_view(GetParam().source)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& source : {std::string(GetParam().source), crlf}) {
        Recorder recorder;
        auto result = run(source, recorder);
        // An ASSERT here ends the whole test on the first form that fails, and prints that form's
        // error.
        ASSERT_TRUE(result.has_value()) << result.error().display();
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(*recorder.calls[0][0]->as_string(), GetParam().value);
    }
}

// In the raw cases, the backslash and the line end are both kept. For the CRLF twin, that line end
// still arrives as "\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, StarlarkLineEnds,
    testing::Values(
        LineEndCase{"continued_single_quoted", "record('ab\\\ncd')\n", "abcd"},
        LineEndCase{"continued_double_quoted", "record(\"ab\\\ncd\")\n", "abcd"},
        LineEndCase{"continued_triple_quoted", "record('''ab\\\ncd''')\n", "abcd"},
        LineEndCase{"line_end_in_triple_quoted", "record(\"\"\"ab\ncd\n\"\"\")\n", "ab\ncd\n"},
        LineEndCase{"raw_keeps_backslash_and_line_end", "record(r'ab\\\ncd')\n", "ab\\\ncd"},
        LineEndCase{"raw_triple_quoted", "record(r'''a\nb\\\nc''')\n", "a\nb\\\nc"},
        LineEndCase{"escaped_line_ends_stay", "record('''a\\r\\nb''')\n", "a\r\nb"},
        // Only a CR that a LF follows is a line end.
        LineEndCase{"lone_cr_stays", "record('''a\rb\r''')\n", "a\rb\r"}),
    [](const testing::TestParamInfo<LineEndCase>& info) { return std::string(info.param.name); });

// Messages are read in terminals and logs: a control character after a
// backslash is named, not written out.
TEST(StarlarkFrontEnd, InvalidEscapeNamesAControlCharacter) {
    // Column 6 is the backslash after "x = '". U+0085 arrives as its two UTF-8 bytes and is named
    // like the ASCII controls. A printable non-ASCII character such as é is written out inside the
    // message instead.
    const std::pair<const char*, const char*> cases[] = {
        {"x = '\\\ty'\n", "policy.star:1:6: invalid escape sequence: `\\` followed by U+0009"},
        {"x = '\\\ry'\n", "policy.star:1:6: invalid escape sequence: `\\` followed by U+000D"},
        {"x = '\\\x7f'\n", "policy.star:1:6: invalid escape sequence: `\\` followed by U+007F"},
        {"x = '\\\xc2\x85'\n", "policy.star:1:6: invalid escape sequence: `\\` followed by U+0085"},
        {"x = '\\\xc3\xa9'\n", "policy.star:1:6: invalid escape sequence `\\\xc3\xa9`"},
    };
    for (const auto& [source, display] : cases) EXPECT_EQ(error_of(source), display) << source;
}

// Exactly MAX_NESTING_DEPTH list brackets are accepted, and one more is refused. The message
// hard-codes 64, so the test assumes MAX_NESTING_DEPTH is 64.
TEST(StarlarkFrontEnd, CapsNestingAndSize) {
    std::string deep = "x = " + std::string(MAX_NESTING_DEPTH, '[') + std::string(MAX_NESTING_DEPTH, ']') + "\n";
    Recorder recorder;
    EXPECT_TRUE(run(deep, recorder).has_value());
    std::string deeper = "x = " + std::string(MAX_NESTING_DEPTH + 1, '[') + std::string(MAX_NESTING_DEPTH + 1, ']');
    // "x = " takes 4 columns, so the refused (MAX+1)-th `[` stands at column 4 + MAX + 1; with 64
    // that is column 69.
    EXPECT_EQ(error_of(deeper), "policy.star:1:" + std::to_string(MAX_NESTING_DEPTH + 5) +
                                    ": expression nested more than 64 levels deep");
    // Each `()` adds a call level to the chain, so a chain of calls also trips the nesting limit
    // without any brackets.
    std::string chain = "record()";
    for (std::size_t i = 0; i < MAX_NESTING_DEPTH; ++i) chain += "()";
    EXPECT_NE(error_of(chain).find("nested more than 64 levels deep"), std::string::npos);

    // A source one byte over the limit is refused as a Limit error at parse time, even though it
    // is nothing but a comment.
    std::string big(MAX_SOURCE_BYTES + 1, '#');
    auto module = parse_module("big.star", big);
    ASSERT_FALSE(module.has_value());
    EXPECT_EQ(module.error().kind(), StarlarkError::Kind::Limit);
}

// Reserves the final size once, then appends `text` `times` times; with zero times it returns an
// empty string.
std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

TEST(StarlarkFrontEnd, BracketsNestSixtyFourLevelsInsideCallsToo) {
    // The call counts one level, each bracket one more; the string inside none.
    Recorder recorder;
    // The call takes one level, which leaves MAX_NESTING_DEPTH - 1 levels for the brackets.
    const std::size_t inside = MAX_NESTING_DEPTH - 1;
    // The prefix "record('a', extra = " is 20 characters, so the n-th bracket stands at column 20
    // + n.
    const auto call_with = [](std::size_t brackets) {
        return "record('a', extra = " + std::string(brackets, '[') + "'x'" + std::string(brackets, ']') + ")\n";
    };
    EXPECT_TRUE(run(call_with(inside), recorder).has_value());
    // With 64 brackets, the 64th, at column 84, makes 65 levels with the call and is refused
    // there.
    EXPECT_EQ(error_of(call_with(inside + 1)),
              "policy.star:1:" + std::to_string(20 + inside + 1) + ": expression nested more than 64 levels deep");
    // Sixty-four parentheses around the one-element tuple `1,` stay within the limit, as 64 list
    // brackets do.
    const std::string tuple =
        "x = " + std::string(MAX_NESTING_DEPTH, '(') + "1," + std::string(MAX_NESTING_DEPTH, ')') + "\n";
    EXPECT_TRUE(run(tuple, recorder).has_value());
}

// When the callee is wrapped in parentheses, the call span starts at the outermost `(` of the
// callee. "(record)('a')" spans columns 0 to 13. The second call ends at column 6 of its second
// line, just past "  'b')". A parenthesised non-callable is reported at column 1 of its line.
TEST(StarlarkFrontEnd, ParenthesisedCalleeSpansTheWholeCall) {
    Recorder recorder;
    ASSERT_TRUE(run("(record)('a')\n((record))(\n  'b')\n", recorder));
    ASSERT_EQ(recorder.spans.size(), 2u);
    EXPECT_EQ(recorder.spans[0]->start(), (LineCol{0, 0}));
    EXPECT_EQ(recorder.spans[0]->end(), (LineCol{0, 13}));
    EXPECT_EQ(recorder.spans[1]->start(), (LineCol{1, 0}));
    EXPECT_EQ(recorder.spans[1]->end(), (LineCol{2, 6}));
    EXPECT_EQ(error_of("x = 1\n(x)()\n"), "policy.star:2:1: value of type `int` is not callable");
}

// Values nested through variables: each statement adds levels to the value
// of the one before, so no expression is deep but the value is.
struct DeepValueCase {
    // Used only to label a failing case.
    const char* name;
    std::string source;
    // The full error_of text expected for `source`.
    std::string display;
};

// The nesting limit also applies to values built up across statements, where no single expression
// is deep, and a value exactly MAX_NESTING_DEPTH deep can still be passed to a call.
TEST(StarlarkLimits, ValuesBuiltThroughVariablesNestAtMostSixtyFourLevels) {
    const std::string to_64 = "x = []\n" + repeat("x = [x]\n", MAX_NESTING_DEPTH - 1);
    const std::string message = ": value nested more than 64 levels deep";
    const DeepValueCase cases[] = {
        {"list", to_64 + "y = [x]\n", "policy.star:65:5" + message},
        {"tuple", to_64 + "y = (1, x)\n", "policy.star:65:5" + message},
        {"dict_value", to_64 + "y = {'k': x}\n", "policy.star:65:5" + message},
        {"tuple_key", "x = ()\n" + repeat("x = (x,)\n", MAX_NESTING_DEPTH - 1) + "y = {(x,): 1}\n",
         "policy.star:65:6" + message},
        {"call_argument", to_64 + "record('a', extra = [x])\n", "policy.star:65:21" + message},
        // 60 levels a statement: the value passes 64 on the third line, at
        // the fourth bracket from the inside.
        {"long_chain", "x=[]\n" + repeat("x=" + std::string(60, '[') + "x" + std::string(60, ']') + "\n", 3000),
         "policy.star:3:59" + message},
    };
    // Stops reporting at the first failure of each case, labelled with its name.
    for (const DeepValueCase& c : cases) EXPECT_EQ(error_of(c.source), c.display) << c.name;

    Recorder recorder;
    Evaluator eval(recording_globals());
    // The test's own `eval` is replaced by the one `run` moves out, so module variables can be
    // read after evaluation.
    ASSERT_TRUE(run(to_64 + "record('a', extra = x)\n", recorder, &eval).has_value());
    EXPECT_EQ(eval.module_variable("x")->depth(), MAX_NESTING_DEPTH);
}

// t is a binary tree of 2**40 leaves in which each level shares one sub-value, so hashing and
// comparing must visit each shared node once, or these lines would never finish.
TEST(StarlarkLimits, SharedSubValuesAreHashedAndComparedOnce) {
    // t and u are equal trees of 2**40 leaves, each built in 40 statements.
    const std::string source = "t = ()\n" + repeat("t = (t, t)\n", 40) + "u = ()\n" + repeat("u = (u, u)\n", 40) +
                               "v = ((),)\n" + repeat("v = (v, v)\n", 40);
    Recorder recorder;
    Evaluator eval(recording_globals());
    // v's leaves are ((),) instead of (), so t and v hash and compare as distinct keys.
    ASSERT_TRUE(run(source + "d = {t: 1, v: 2}\n", recorder, &eval).has_value());
    EXPECT_EQ(eval.module_variable("d")->as_dict()->size(), 2u);
    EXPECT_TRUE(eval.module_variable("t")->equals(*eval.module_variable("u")));
    EXPECT_FALSE(eval.module_variable("t")->equals(*eval.module_variable("v")));
    EXPECT_TRUE(eval.module_variable("t")->is_hashable());

    const std::string last_line = std::to_string(4 + 3 * 40);
    EXPECT_EQ(error_of(source + "d = {t: 1, u: 2}\n"), "policy.star:" + last_line + ":12: duplicate dict key");
    // Handing such a value to a function would let it walk all 2**40 leaves.
    EXPECT_EQ(error_of(source + "record('a', extra = t)\n"),
              "policy.star:" + last_line + ":1: evaluation exceeds its budget of 2097152 values built or passed to calls");
}

// 30000 int keys and 30000 tuple keys must all go into one dict; a repeated tuple key is still
// found among them.
TEST(StarlarkLimits, WideDictsAndManyVariablesEvaluate) {
    std::string dict = "d = {";
    for (int key = 0; key < 30000; ++key) {
        dict += std::to_string(key) + ": 'v', ('t', " + std::to_string(key) + "): 0, ";
    }
    Recorder recorder;
    Evaluator eval(recording_globals());
    ASSERT_TRUE(run(dict + "}\n", recorder, &eval).has_value());
    EXPECT_EQ(eval.module_variable("d")->as_dict()->size(), 60000u);
    // The repeated key starts right after the built prefix, whose length is dict.size(), so it
    // stands at column dict.size() + 1.
    EXPECT_EQ(error_of(dict + "('t', 29999): 1}\n"),
              "policy.star:1:" + std::to_string(dict.size() + 1) + ": duplicate dict key");

    std::string variables;
    for (int i = 0; i < 40000; ++i) variables += "v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    // Reassigning v0 replaces its value, and both a late and a middle variable are found among
    // 40000 names.
    ASSERT_TRUE(run(variables + "v0 = v39999\nrecord('a', extra = [v0, v20000])\n", recorder).has_value());
    const auto& items = *recorder.calls.back()[2]->as_list();
    EXPECT_EQ(*items[0].as_int(), 39999);
    EXPECT_EQ(*items[1].as_int(), 20000);
}

// Work is charged whenever values are built or handed to calls, so reusing a large value through
// its name is refused once the total passes the budget, wherever that happens.
TEST(StarlarkLimits, EvaluationBudgetRefusesValuesReusedBeyondIt) {
    const std::string message = ": evaluation exceeds its budget of 2097152 values built or passed to calls";
    const auto refused = testing::MatchesRegex("policy\\.star:[0-9]+:[0-9]+" + message);
    // A 200 by 200 list passed to one call after another.
    const std::string list = "a = [" + repeat("'x', ", 200) + "]\np = [" + repeat("a, ", 200) + "]\n";
    // Each of the 1000 calls passes the same 200 × 200 list again, so the charges repeat until the
    // budget runs out.
    EXPECT_THAT(error_of(list + repeat("record('a', items = p)\n", 1000)), refused);
    // A 64 KiB string copied through its name.
    const std::string text = "s = '" + std::string(1 << 16, 'x') + "'\n";
    EXPECT_THAT(error_of(text + "l = [" + repeat("s, ", 1000) + "]\n"), refused);
    // Lists that share one list grow without copying it, until passed.
    const std::string shared = "b = [" + repeat("'x', ", 1000) + "]\n" + repeat("b = [b, b]\n", 30);
    Recorder recorder;
    ASSERT_TRUE(run(shared, recorder).has_value());
    EXPECT_EQ(error_of(shared + "record('a', items = b)\n"), "policy.star:32:1" + message);

    // A text as large as the source limit, all literals, evaluates.
    std::string calls;
    while (calls.size() < MAX_SOURCE_BYTES - 2048) calls += "record('a', items = [" + repeat("'x', ", 200) + "])\n";
    ASSERT_TRUE(run(calls, recorder).has_value());
    EXPECT_EQ(recorder.calls.back()[1]->as_list()->size(), 200u);
}

// What the README promises for texts of literals: each value costs at most
// three units (built, counted by its container, passed to a call) and takes at
// least two bytes, so a text up to the source limit stays within the budget.
// These are the densest forms: every value two bytes long.
TEST(StarlarkLimits, LiteralsCostAtMostOneAndAHalfUnitsAByte) {
    // Appends `item` as long as head, item and tail together still fit within MAX_SOURCE_BYTES,
    // then closes with `tail`.
    const auto fill = [](std::string head, std::string_view item, std::string_view tail) {
        while (head.size() + item.size() + tail.size() <= MAX_SOURCE_BYTES) head += item;
        return head + std::string(tail);
    };
    // Sixty-two brackets inside the outer list inside the call make 64 levels, the most allowed.
    // In "nested_dicts", the dict plus 61 brackets plus the list and the call also make 64.
    const std::string deep = std::string(62, '[') + std::string(62, ']') + ",";
    const std::pair<const char*, std::string> cases[] = {
        {"ints_in_a_list", fill("record('a', extra = [", "0,", "])\n")},
        {"nested_lists", fill("record('a', extra = [", deep, "])\n")},
        {"strings_in_a_list", fill("record('a', items = [", "'',", "])\n")},
        {"nested_dicts", fill("record('a', extra = [", "{0:" + std::string(61, '[') + std::string(61, ']') + "},", "])\n")},
    };
    for (const auto& [name, source] : cases) {
        SCOPED_TRACE(name);
        ASSERT_LE(source.size(), MAX_SOURCE_BYTES);
        Recorder recorder;
        Evaluator eval(recording_globals());
        ASSERT_TRUE(run(source, recorder, &eval).has_value()) << error_of(source);
        // In integers this is charged ≤ 1.5 × bytes; for example, a source of 1000 bytes may be
        // charged at most 1500 units.
        EXPECT_LE(eval.charged() * 2, source.size() * 3);
    }
    // At 1.5 units a byte, even a source of the maximum size stays under the evaluation budget.
    EXPECT_LT(MAX_SOURCE_BYTES * 3 / 2, MAX_EVAL_WEIGHT);
}

// The SipHash-2-4 reference values: key 00 01 .. 0f, message 00 01 .. of
// the given length.
TEST(StarlarkHash, SipHashGivesTheReferenceValues) {
    // The two words hold the key bytes 00 through 0f packed in little-endian order.
    const HashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    const std::pair<std::size_t, std::uint64_t> cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL},  {9, 0x9e0082df0ba9e4b0ULL},  {15, 0xa129ca6149be45e5ULL},
        {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
    };
    for (const auto& [length, expected] : cases) {
        SCOPED_TRACE(length);
        std::string message;
        // The message for length n is the bytes 0, 1, …, n − 1.
        for (std::size_t i = 0; i < length; ++i) message += static_cast<char>(i);
        EXPECT_EQ(sip_hash(key, message), expected);
        // Written in pieces of every size, the bytes hash as one text.
        for (std::size_t piece = 1; piece <= 9; ++piece) {
            SipHasher hasher(key);
            for (std::size_t at = 0; at < length; at += piece) {
                hasher.write(std::string_view(message).substr(at, piece));
            }
            EXPECT_EQ(hasher.finish(), expected) << "pieces of " << piece;
        }
    }
    // write_u64 hashes the word as its eight little-endian bytes, the same as the 8-byte message
    // above; write_u64 returns the hasher, so the calls chain.
    EXPECT_EQ(SipHasher(key).write_u64(0x0706050403020100ULL).finish(), 0x93f5f5799a932462ULL);
}

// Every key stored with a hash is visited until the visitor stops, and the
// index grows past the room it was made with.
TEST(StarlarkKeyIndex, VisitsTheKeysOfAHashAndGrows) {
    // The index is created with room for 2 and must grow while 100 entries go in; the test expects
    // at least two slots per entry afterwards.
    KeyIndex index(2);
    // Every tenth position (0, 10, …, 90) is stored under hash 7, so ten entries share one hash;
    // the others get spread-out hashes.
    for (std::size_t i = 0; i < 100; ++i) index.insert(i % 10 == 0 ? 7 : i * 0x9e3779b97f4a7c15ULL, i);
    EXPECT_EQ(index.size(), 100u);
    EXPECT_GE(index.slots(), 200u);
    std::vector<std::size_t> sevens;
    // The visitor receives stored positions and returns true to keep going; the order of visits is
    // not fixed, hence the sort.
    index.for_each_with_hash(7, [&](std::size_t position) {
        sevens.push_back(position);
        return true;
    });
    std::sort(sevens.begin(), sevens.end());
    EXPECT_EQ(sevens, (std::vector<std::size_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
    std::size_t visited = 0;
    // Returning false on the third visit stops the walk there, even though ten entries match.
    index.for_each_with_hash(7, [&](std::size_t) { return ++visited < 3; });
    EXPECT_EQ(visited, 3u);
    // The test expects no entry under hash 8, so the visitor never runs and the count stays 3.
    index.for_each_with_hash(8, [&](std::size_t) { return ++visited, true; });
    EXPECT_EQ(visited, 3u);
}

// A key that a file could know; the process's own is random.
constexpr HashKey KNOWN_KEY{0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// The first `count` of `candidate(0)`, `candidate(1)`, ... whose hashes under
// KNOWN_KEY fall into slot 0 of the key index of a dict of `count` keys.
template <class Candidate>
std::vector<std::pair<std::string, Value>> colliding_keys(std::size_t count, Candidate candidate) {
    // The known key applies only inside this function and is restored when `known` goes out of
    // scope. The mask assumes slots_for returns a power of two.
    const ScopedHashKeyForTests known(KNOWN_KEY);
    const std::uint64_t mask = KeyIndex::slots_for(count) - 1;
    std::vector<std::pair<std::string, Value>> keys;
    for (std::uint64_t i = 0; keys.size() < count; ++i) {
        auto key = candidate(i);
        // Keeps a candidate only when its hash's low bits select slot 0; the loop runs until
        // `count` such keys are found.
        if ((key.second.hash() & mask) == 0) keys.push_back(std::move(key));
    }
    return keys;
}

struct CollidingKeysCase {
    const char* name;
    // Produces `count` pairs of a source literal and the Value it evaluates to.
    std::vector<std::pair<std::string, Value>> (*make)(std::size_t count);
    friend void PrintTo(const CollidingKeysCase& c, std::ostream* out) { *out << c.name; }
};

class StarlarkCollidingKeys : public testing::TestWithParam<CollidingKeysCase> {};

// Keys picked to share one slot of the index under a known key cost about
// three probes each under the process's key, as any keys do; under the known
// key (what a fixed hash would be) every key walks all those before it.
TEST_P(StarlarkCollidingKeys, CostAFewProbesEachUnderTheProcessKey) {
    // With 500 keys, count * count / 2 is 125000, about what it costs when each key walks all the
    // earlier ones, while 8 * count is 4000.
    constexpr std::size_t count = 500;
    const auto keys = GetParam().make(count);
    std::string source = "d = {";
    // Only the literal text goes into the source; the Value was needed only to pick keys by their
    // hash.
    for (const auto& [literal, value] : keys) source += literal + ": 0, ";
    source += "}\n";
    const auto probes = [&](const std::string& text) {
        Recorder recorder;
        Evaluator eval(recording_globals());
        auto result = run(text, recorder, &eval);
        EXPECT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(eval.module_variable("d")->as_dict()->size(), count);
        return eval.key_probes();
    };
    {
        const ScopedHashKeyForTests known(KNOWN_KEY);
        // The scoped key covers both parsing and evaluation here, so every key lands in slot 0.
        EXPECT_GT(probes(source), count * count / 2);
    }
    // The test relies on the process key differing from KNOWN_KEY; otherwise the next check would
    // see the quadratic cost.
    EXPECT_NE(process_hash_key(), KNOWN_KEY);
    EXPECT_LT(probes(source), 8 * count);
    // A key given twice is still found.
    EXPECT_EQ(error_of(source.substr(0, source.size() - 2) + keys[count / 2].first + ": 1}\n"),
              "policy.star:1:" + std::to_string(source.size() - 1) + ": duplicate dict key");
}

// The same check runs for int, string and tuple keys, since each kind of key is hashed
// differently.
INSTANTIATE_TEST_SUITE_P(
    KeyTypes, StarlarkCollidingKeys,
    testing::Values(CollidingKeysCase{"int",
                                      [](std::size_t count) {
                                          return colliding_keys(count, [](std::uint64_t i) {
                                              return std::pair(std::to_string(i), Value::integer(std::int64_t(i)));
                                          });
                                      }},
                    CollidingKeysCase{"string",
                                      [](std::size_t count) {
                                          return colliding_keys(count, [](std::uint64_t i) {
                                              const std::string text = "k" + std::to_string(i);
                                              return std::pair("'" + text + "'", Value::string(text));
                                          });
                                      }},
                    CollidingKeysCase{"tuple",
                                      [](std::size_t count) {
                                          return colliding_keys(count, [](std::uint64_t i) {
                                              return std::pair("(" + std::to_string(i) + ", 'x')",
                                                               Value::tuple({Value::integer(std::int64_t(i)),
                                                                             Value::string("x")}));
                                          });
                                      }}),
    [](const testing::TestParamInfo<CollidingKeysCase>& info) { return std::string(info.param.name); });

// Variable names, and the embedder's maps of names, are hashed with TextHash:
// names that share a bucket under a known key spread under the process's.
TEST(StarlarkHash, NamesCollidingUnderAKnownKeySpreadUnderTheProcessKey) {
    // The map holds `count` names, like `sized`, so it gets the same bucket count, checked below.
    // That keeps a name chosen for bucket 0 under the known key in bucket 0 when the map is
    // rebuilt.
    constexpr std::size_t count = 500;
    using Names = std::unordered_map<std::string, int, TextHash, std::equal_to<>>;
    Names sized;
    for (std::size_t i = 0; i < count; ++i) sized.emplace(std::to_string(i), 0);
    const std::size_t buckets = sized.bucket_count();
    std::vector<std::string> names;
    {
        const ScopedHashKeyForTests known(KNOWN_KEY);
        for (std::uint64_t i = 0; names.size() < count; ++i) {
            std::string name = "v" + std::to_string(i);
            // TextHash reads the key current at the moment it is called, which is why this runs
            // inside the scope of `known`.
            if (TextHash{}(name) % buckets == 0) names.push_back(std::move(name));
        }
    }
    const auto longest_chain = [&] {
        Names map;
        for (const std::string& name : names) map.emplace(name, 0);
        EXPECT_EQ(map.bucket_count(), buckets);
        std::size_t longest = 0;
        // The longest bucket is the longest chain a lookup can walk.
        for (std::size_t b = 0; b < map.bucket_count(); ++b) longest = std::max(longest, map.bucket_size(b));
        return longest;
    };
    {
        const ScopedHashKeyForTests known(KNOWN_KEY);
        // Under the known key, all 500 names fall into one bucket.
        EXPECT_EQ(longest_chain(), count);
    }
    // Under the process key, the same names spread out so that no bucket holds 12 or more.
    EXPECT_LT(longest_chain(), 12u);

    // And the evaluator finds each of them.
    std::string source;
    for (std::size_t i = 0; i < count; ++i) source += names[i] + " = " + std::to_string(i) + "\n";
    Recorder recorder;
    Evaluator eval(recording_globals());
    ASSERT_TRUE(run(source, recorder, &eval).has_value());
    // Every name is found with its own value, so the evaluator's name lookup works for names that
    // collide under a known key.
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(*eval.module_variable(names[i])->as_int(), std::int64_t(i));
}

// extra_as yields null for a type other than the one stored, and the address of the original
// object for the right type, so the slot keeps a reference, not a copy.
TEST(StarlarkEvaluator, ExtraSlotIsTypedAndAssignmentsShadowGlobals) {
    Evaluator eval(recording_globals());
    EXPECT_FALSE(eval.has_extra());
    int other = 0;
    eval.set_extra(other);
    EXPECT_TRUE(eval.has_extra());
    EXPECT_EQ(eval.extra_as<Recorder>(), nullptr);
    EXPECT_EQ(eval.extra_as<int>(), &other);

    // Assigning to a name that is also a global makes a module variable that shadows it from then
    // on; the globals themselves keep the function.
    auto module = parse_module("policy.star", "record = 'shadow'\ny = record\n");
    ASSERT_TRUE(module.has_value());
    ASSERT_TRUE(eval_module(*module, eval).has_value());
    EXPECT_EQ(*eval.module_variable("y")->as_string(), "shadow");
    EXPECT_EQ(eval.globals().get("record")->type_name(), "function");
}

TEST(StarlarkEvaluator, DirectCallsHaveAFrameWithoutSpan) {
    Recorder recorder;
    Evaluator eval(recording_globals());
    eval.set_extra(recorder);
    // Arguments holds the positional values, then the keyword pairs. A call made directly, not
    // from source, still pushes a frame, but the frame has no span, and it is popped when the call
    // returns.
    auto result = eval.call(*eval.globals().get("record"), {{Value::string("a")}, {}});
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(recorder.spans.size(), 1u);
    EXPECT_FALSE(recorder.spans[0].has_value());
    EXPECT_TRUE(eval.call_stack().empty());
}

// Built once on first use and shared by later calls, so the registry's getter and the test see the
// same pointer.
const std::shared_ptr<const Globals>& test_statics() {
    static const auto globals = recording_globals();
    return globals;
}
// These registrations are namespace-scope objects, constructed during static initialisation, so
// they are in the registry before any test runs.
const RegisterStaticValue REGISTER_TEST_STATICS("starlark_test::TEST_STATICS", test_statics);
const RegisterStaticString REGISTER_TEST_STRING("starlark_test_param");

TEST(StarlarkRegistry, StaticInitialisersRegisterBeforeMain) {
    // The entry records the source location of its registration along with a getter for the value.
    const auto found = find_static_value("starlark_test::TEST_STATICS");
    ASSERT_TRUE(found.has_value());
    EXPECT_NE(std::string_view(found->location.file_name()).find("starlark_test.cpp"), std::string_view::npos);
    // The getter returns the same globals object as test_statics, not a copy.
    EXPECT_EQ(found->get().get(), test_statics().get());
    // Looking up an unregistered name gives an empty result, and is_static_string answers false
    // for a string never registered.
    EXPECT_FALSE(find_static_value("starlark_test::MISSING").has_value());
    EXPECT_TRUE(is_static_string("starlark_test_param"));
    EXPECT_FALSE(is_static_string("starlark_test_other"));
}

}  // namespace
}  // namespace qv::starlark
