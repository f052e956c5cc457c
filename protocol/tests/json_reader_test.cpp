/*
 * Tests the JSON reader. Its accept-or-refuse decision is compared with nlohmann::json::accept
 * over fixed and randomly built texts, and separate cases pin down member order, value
 * descriptions, the nesting limit, and the wording and position of syntax errors. Every test reads
 * through read_document, which reads one value and then requires the end of the text.
 */
#include "protocol/json_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace qv::protocol::json {
namespace {

// Reads one whole document the way a caller that wants a tree does.
ReadResult<Value> read_document(std::string_view text) {
    Reader reader(text);
    ReadResult<Value> value = reader.read_value();
    // A read error is returned as it is; finish runs only after a value was read and refuses
    // trailing characters such as the x in "[1]  x".
    if (!value) return value;
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end).error());
    return value;
}

// Only acceptance is compared, not the parsed values or error texts. The list covers number forms,
// literal spellings, escapes and surrogates, invalid UTF-8, bad separators, truncated input,
// blanks outside JSON's set, and comments.
TEST(JsonReader, AgreesWithAnotherReaderOnWhatIsValid) {
    // Both readers refuse numbers beyond the range of a double (1e400).
    const std::string_view texts[] = {
        "0", "-0", "1", "-1", "10", "01", "-01", "1.", ".5", "1.5", "1e5", "1E+5", "1e-5", "1e", "1e+", "-", "+1",
        "1.5e3", "0x10", "NaN", "Infinity", "1e400", "-1e400", "18446744073709551616", "-9223372036854775809",
        "true", "false", "null", "tru", "nul", "True", "truex", "\"\"", "\"a\"", "\"\\u0041\"", "\"\\u00e9\"",
        "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"", "\"\\u12\"", "\"\\x\"", "\"\\/\"",
        "\"\\b\\f\\n\\r\\t\\\"\\\\\"", "\"a\tb\"", "\"a\nb\"", "\"\x7f\"", "\"caf\xc3\xa9\"", "\"\xc3\"", "\"\xff\"",
        "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"unterminated", "[]", "[ ]", "[1,]", "[,1]", "[1 2]", "[1,,2]",
        "[", "]", "[[[]]]", "[1,[2,[3]]]", "{}", "{ }", "{\"a\":1}", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{a:1}",
        "{'a':1}", "{\"a\":1 \"b\":2}", "{\"a\":1,\"a\":2}", "{1:2}", "{", "}", "{\"a\"", "{\"a\":", "{\"a\":1",
        "", " ", "\t\r\n", "1 2", "{} {}", "[] x", "\f{}", "\v1", "\"\\u0000\"", "//x\n1", "/*x*/1",
        "[1]\n", "  {\"a\" : [ true , false , null ] }  ",
    };
    for (std::string_view text : texts) {
        const bool ours = read_document(text).has_value();
        const bool theirs = nlohmann::json::accept(text);
        EXPECT_EQ(ours, theirs) << "text: " << text;
    }
}

TEST(JsonReader, AgreesWithAnotherReaderOnGeneratedTexts) {
    // Short texts over the bytes that matter to the grammar; a fixed seed keeps
    // the run reproducible.
    const std::string_view alphabet = "{}[]:,\" \\u0123456789aeflnrstE.+-\x01\xc3\xa9";
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 12);
    const std::string_view seeds[] = {"", "{\"a\":", "[", "[1,", "{\"type\":\"", "\"", "-"};
    std::size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // Seeds are taken round-robin by round, so each prefix starts about a seventh of the
        // texts, and a random tail of 0 to 12 alphabet bytes follows it.
        std::string text(seeds[static_cast<std::size_t>(round) % std::size(seeds)]);
        for (std::size_t n = length(random); n > 0; --n) text.push_back(alphabet[pick(random)]);
        const bool ours = read_document(text).has_value();
        // ASSERT stops the test at the first disagreement, so the failure shows a single text.
        ASSERT_EQ(ours, nlohmann::json::accept(text)) << "text: " << text;
        accepted += ours ? 1 : 0;
    }
    // Guards against a generator that only ever yields invalid texts, which would make the
    // agreement check hollow.
    EXPECT_GT(accepted, 0u);
}

TEST(JsonReader, KeepsMemberOrderRepeatsAndExactNumbers) {
    // The two members named b stay as separate entries in document order, rather than one
    // replacing the other, and the large integer keeps all its digits.
    auto value = read_document(R"({"b":1,"a":[true,null,-2,1.5,"x\u00e9"],"b":{"c":18446744073709551615}})");
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    ASSERT_EQ(value->kind, Value::Kind::Object);
    ASSERT_EQ(value->members.size(), 3u);
    EXPECT_EQ(value->members[0].first, "b");
    EXPECT_EQ(value->members[1].first, "a");
    EXPECT_EQ(value->members[2].first, "b");
    const Value& array = value->members[1].second;
    ASSERT_EQ(array.items.size(), 5u);
    EXPECT_EQ(describe(array.items[0]), "boolean `true`");
    EXPECT_EQ(describe(array.items[1]), "null");
    EXPECT_EQ(describe(array.items[2]), "integer `-2`");
    EXPECT_EQ(describe(array.items[3]), "floating point `1.5`");
    EXPECT_EQ(array.items[4].string, "x\xc3\xa9");
    EXPECT_EQ(describe(value->members[2].second.members[0].second), "integer `18446744073709551615`");
}

TEST(JsonReader, DescribesValues) {
    struct Case {
        std::string_view text;
        std::string_view description;
    } cases[] = {
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"0", "integer `0`"},
        {"-0", "integer `0`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-9223372036854775809", "integer `-9223372036854775809`"},
        {"18446744073709551616", "integer `18446744073709551616`"},
        {"-123456789012345678901234567890", "integer `-123456789012345678901234567890`"},
        {"0.1", "floating point `0.1`"},
        {"1e2", "floating point `100.0`"},
        {"-2.50", "floating point `-2.5`"},
        {"\"\"", "string \"\""},
        {R"("a\"b\\c\nd\te\u0001")", R"(string "a\"b\\c\nd\te\u{1}")"},
        {"null", "null"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        auto value = read_document(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(describe(*value), c.description) << c.text;
    }
}

// MAX_NESTING open brackets are accepted, and one more is refused with a positioned recursion
// error.
TEST(JsonReader, NestingLimit) {
    const std::string at_limit = std::string(MAX_NESTING, '[') + std::string(MAX_NESTING, ']');
    EXPECT_TRUE(read_document(at_limit).has_value());
    const std::string over = std::string(MAX_NESTING + 1, '[') + std::string(MAX_NESTING + 1, ']');
    auto refused = read_document(over);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded at line 1 column 128");
    // Objects and arrays count alike, and the count falls again when they close.
    std::string mixed;
    // Alternates object and array openings so that the depth reaches MAX_NESTING with both kinds;
    // the closers are then emitted in reverse order to match.
    for (std::size_t i = 0; i < MAX_NESTING; ++i) mixed += (i % 2 == 0) ? "{\"k\":" : "[";
    mixed += "0";
    for (std::size_t i = MAX_NESTING; i-- > 0;) mixed += (i % 2 == 0) ? "}" : "]";
    EXPECT_TRUE(read_document(mixed).has_value());
    // One extra outer array pushes the mixed text past the limit.
    EXPECT_FALSE(read_document("[" + mixed + "]").has_value());
    // Two sibling arrays each reach the limit inside the outer one and still pass, because the
    // depth falls back when the first one closes.
    EXPECT_TRUE(read_document("[" + std::string(MAX_NESTING - 1, '[') + std::string(MAX_NESTING - 1, ']') + "," +
                              std::string(MAX_NESTING - 1, '[') + std::string(MAX_NESTING - 1, ']') + "]")
                    .has_value());
}

// Columns count bytes from 1 and name the byte at which the fault is seen, such as the `]` at 4 in
// "[1,]". When the text ends early they name the last byte read, as 4 in "\"abc". A position on an
// empty line gives column 0.
TEST(JsonReader, PositionsOfSyntaxErrors) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"[\n  tru ]", "expected ident at line 2 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"[1]  x", "trailing characters at line 1 column 6"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"01", "trailing characters at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto value = read_document(c.text);
        ASSERT_FALSE(value.has_value()) << c.text;
        EXPECT_EQ(value.error().to_string(), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace qv::protocol::json
