/*
 * Checks `sandbox_policy_from_json` against tables of accepted texts and of exact error messages.
 * A policy may be an object tagged by `type`, or an array whose first element is the tag and whose
 * later elements are its fields by position. Errors found while the text is read end with "at line
 * L column C". Errors in a field's value carry no position. Relative writable roots need a base
 * directory, supplied in scope by `ScopedAbsolutePathBase`, and `~` needs the home set by
 * `ScopedAbsolutePathHome`.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::protocol {
namespace {

using P = SandboxPolicy;

// Dereferences the checked result without testing it, so it is only called with absolute texts.
AbsolutePathBuf path(std::string_view text) { return *AbsolutePathBuf::from_absolute_path_checked(text); }

// Lists the four tags in the parser's message order, so only the offending name differs between
// cases.
std::string unknown_variant(std::string_view name) {
    return fmt::format(
        "unknown variant `{}`, expected one of `danger-full-access`, `read-only`, `external-sandbox`, "
        "`workspace-write`",
        name);
}

// `nested_arrays(3)` gives `[[[]]]`: depth opening brackets followed by as many closing ones.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Unknown members and members foreign to the variant are skipped, whatever their type. Roots are
// normalised: "/a/../b" becomes "/b", "//a/./" becomes "/a" and "/c/" becomes "/c". Duplicate
// roots are kept, so "/a" appears twice. In the array form, missing trailing fields take their
// defaults.
TEST(SandboxPolicyJson, AcceptedDocuments) {
    struct Case {
        std::string text;
        SandboxPolicy expected;
    } cases[] = {
        {R"({"type":"read-only"})", {P::ReadOnly{false}}},
        {R"({"network_access":true,"type":"read-only"})", {P::ReadOnly{true}}},
        {R"({"type":"read-only","network_access":false})", {P::ReadOnly{false}}},
        {R"({"type":"read-only","writable_roots":"junk","other":[{"x":null}]})", {P::ReadOnly{false}}},
        {R"({"type":"danger-full-access"})", {P::DangerFullAccess{}}},
        {R"({"type":"danger-full-access","writable_roots":5,"network_access":"x"})", {P::DangerFullAccess{}}},
        {R"(["danger-full-access"])", {P::DangerFullAccess{}}},
        {R"(["read-only"])", {P::ReadOnly{false}}},
        {R"(["read-only",true])", {P::ReadOnly{true}}},
        {R"({"type":"external-sandbox"})", {P::ExternalSandbox{NetworkAccess::Restricted}}},
        {R"({"type":"external-sandbox","network_access":"enabled"})", {P::ExternalSandbox{NetworkAccess::Enabled}}},
        {R"({"type":"external-sandbox","network_access":"restricted"})",
         {P::ExternalSandbox{NetworkAccess::Restricted}}},
        {R"({"type":"external-sandbox","network_access":{"enabled":null}})",
         {P::ExternalSandbox{NetworkAccess::Enabled}}},
        {R"({"type":"external-sandbox","network_access":{"enabled":{}}})",
         {P::ExternalSandbox{NetworkAccess::Enabled}}},
        {R"({"type":"external-sandbox","network_access":{"restricted":null}})",
         {P::ExternalSandbox{NetworkAccess::Restricted}}},
        {R"(["external-sandbox","enabled"])", {P::ExternalSandbox{NetworkAccess::Enabled}}},
        {R"({"type":"workspace-write"})", {P::WorkspaceWrite{}}},
        {R"(["workspace-write",["/a/../b"],true])", {P::WorkspaceWrite{{path("/b")}, true, false, false}}},
        {R"(["workspace-write",[],false,true,true])", {P::WorkspaceWrite{{}, false, true, true}}},
        {R"({"type":"workspace-write","writable_roots":["/a","//a/./","/c/"],"exclude_slash_tmp":true,)"
         R"("exclude_tmpdir_env_var":true,"network_access":true,"unknown":{"deep":[1,2.5,"x"]}})",
         {P::WorkspaceWrite{{path("/a"), path("/a"), path("/c")}, true, true, true}}},
        // White space of every kind around and inside the document.
        {" \n{ \"type\" :\r\n \"workspace-write\" ,\t\"writable_roots\" : [ \"/x\" , \"/y/\" ] }\n\t",
         {P::WorkspaceWrite{{path("/x"), path("/y")}, false, false, false}}},
        // Keys are compared after their escapes are decoded.
        {R"({"t\u0079pe":"read-only","network\u005faccess":true})", {P::ReadOnly{true}}},
        // Path bytes beyond ASCII survive as they are.
        {R"(["workspace-write",["/caf\u00e9/x","/\u65e5"]])",
         {P::WorkspaceWrite{{path("/caf\xc3\xa9/x"), path("/\xe6\x97\xa5")}, false, false, false}}},
        // Nesting up to the limit inside an ignored member.
        {R"({"type":"read-only","x":)" + nested_arrays(126) + "}", {P::ReadOnly{false}}},
    };
    // ASSERT stops at the first refused case and shows its text together with the parser's
    // message.
    for (const auto& c : cases) {
        auto result = sandbox_policy_from_json(c.text);
        ASSERT_TRUE(result.has_value()) << c.text << "\n" << result.error();
        EXPECT_EQ(*result, c.expected) << c.text;
    }
}

// The column is that of the last character consumed, 0 when none was. For
// `{"network_access":true}` that is the closing brace at 23; for `{"type":"x"}` it is the quote
// closing `"x"` at 11. Nesting limit, worked: the prefix `{"type":"read-only","x":` takes 24
// columns, so 127 brackets end at column 151. The outer object plus 127 arrays makes 128 levels,
// one past the 127 the accepted table allows. With 200 bare brackets, the array form's first
// element is refused as a sequence at column 1, before the limit is reached.
TEST(SandboxPolicyJson, RefusedWhileReadingCarryAPosition) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{}", "missing field `type` at line 1 column 2"},
        {"{ }", "missing field `type` at line 1 column 3"},
        {R"({"network_access":true})", "missing field `type` at line 1 column 23"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"type":"x"})", unknown_variant("x") + " at line 1 column 11"},
        {R"({"type":"Read-Only"})", unknown_variant("Read-Only") + " at line 1 column 19"},
        {"{\n  \"type\": \"x\"\n}", unknown_variant("x") + " at line 2 column 13"},
        {R"(["x",1,2])", unknown_variant("x") + " at line 1 column 4"},
        // The tag is judged where it stands, before the rest is read.
        {R"({"type":"bogus", this is not json)", unknown_variant("bogus") + " at line 1 column 15"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":-5})", "invalid type: integer `-5`, expected variant identifier at line 1 column 10"},
        {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":1.5})", "invalid type: floating point `1.5`, expected variant identifier at line 1 column 11"},
        {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 8"},
        {R"({"type": [)", "invalid type: sequence, expected variant identifier at line 1 column 9"},
        {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"([[]])", "invalid type: sequence, expected variant identifier at line 1 column 1"},
        {R"({"type":"read-only","type":"read-only"})", "duplicate field `type` at line 1 column 26"},
        {R"({"type":"read-only","type"  :1})", "duplicate field `type` at line 1 column 28"},
        {"5", "invalid type: integer `5`, expected internally tagged enum SandboxPolicy at line 1 column 1"},
        {" \"x\" ",
         "invalid type: string \"x\", expected internally tagged enum SandboxPolicy at line 1 column 4"},
        {"null", "invalid type: null, expected internally tagged enum SandboxPolicy at line 1 column 4"},
        {"false", "invalid type: boolean `false`, expected internally tagged enum SandboxPolicy at line 1 column 5"},
        {R"({"type":"read-only"} x)", "trailing characters at line 1 column 22"},
        {R"({"type":"read-only"}{"type":"read-only"})", "trailing characters at line 1 column 21"},
        {R"({"type":"read-only","x":)" + nested_arrays(127) + "}", "recursion limit exceeded at line 1 column 151"},
        {nested_arrays(200), "invalid type: sequence, expected variant identifier at line 1 column 1"},
    };
    // Each text must be refused with exactly the expected message, position included.
    for (const auto& c : cases) {
        auto result = sandbox_policy_from_json(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.expected) << c.text;
    }
}

// Values are checked in the order they appear, and the first problem wins. A repeated
// `network_access` is reported as a duplicate even when the second value is an integer, but an
// integer first value is reported as a type error. Array-form lengths count the fields after the
// tag, so `["read-only",true,false]` has length 2 where 1 is allowed. Numbers are echoed as read:
// `-0` as integer `0`, `2e0` as `2.0`, and the 64-bit extremes in full.
TEST(SandboxPolicyJson, RefusedFieldsHaveNoPosition) {
    const std::string no_base = "AbsolutePathBuf deserialized without a base path";
    struct Case {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {R"({"type":"read-only","network_access":true,"network_access":true})", "duplicate field `network_access`"},
        {R"({"type":"read-only","network_access":true,"network_access":1})", "duplicate field `network_access`"},
        {R"({"type":"read-only","network_access":1,"network_access":true})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"read-only","network_access":null})", "invalid type: null, expected a boolean"},
        {R"({"type":"read-only","network_access":1.5})", "invalid type: floating point `1.5`, expected a boolean"},
        {R"({"type":"read-only","network_access":"a\"b\\"})",
         R"(invalid type: string "a\"b\\", expected a boolean)"},
        {R"({"type":"read-only","network_access":[]})", "invalid type: sequence, expected a boolean"},
        {R"({"type":"read-only","network_access":{}})", "invalid type: map, expected a boolean"},
        {R"(["read-only",true,false])", "invalid length 2, expected 1 element in sequence"},
        {R"(["read-only",5,true])", "invalid type: integer `5`, expected a boolean"},
        {R"(["danger-full-access",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["danger-full-access",1,2,3])", "invalid length 3, expected 0 elements in sequence"},
        {R"(["external-sandbox","enabled",1])", "invalid length 2, expected 1 element in sequence"},
        {R"(["workspace-write",[],false,false,false,1])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["workspace-write",[],false,false,1,1])", "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"workspace-write","writable_roots":"/a"})", R"(invalid type: string "/a", expected a sequence)"},
        {R"({"type":"workspace-write","writable_roots":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"workspace-write","writable_roots":[1]})", "invalid type: integer `1`, expected path string"},
        {R"({"type":"workspace-write","writable_roots":["/a",{}]})", "invalid type: map, expected path string"},
        {R"({"type":"workspace-write","writable_roots":["relative/dir"]})", no_base},
        {R"({"type":"workspace-write","writable_roots":["~/x"]})", no_base},
        {R"({"type":"workspace-write","writable_roots":[""]})", no_base},
        // No path holds a NUL: the root is refused, not left out of the profile.
        {R"({"type":"workspace-write","writable_roots":["/tmp/data\u0000"]})",
         R"(invalid value: string "/tmp/data\u{0}", expected a `writable_roots` path without NUL bytes)"},
        {R"(["workspace-write",["/a","/b\u0000/c"]])",
         R"(invalid value: string "/b\u{0}/c", expected a `writable_roots` path without NUL bytes)"},
        {R"({"type":"workspace-write","exclude_slash_tmp":"yes"})",
         R"(invalid type: string "yes", expected a boolean)"},
        {R"({"type":"workspace-write","writable_roots":[],"writable_roots":[]})", "duplicate field `writable_roots`"},
        {R"({"type":"external-sandbox","network_access":"on"})",
         "unknown variant `on`, expected `restricted` or `enabled`"},
        {R"({"type":"external-sandbox","network_access":"Enabled"})",
         "unknown variant `Enabled`, expected `restricted` or `enabled`"},
        {R"({"type":"external-sandbox","network_access":{"on":null}})",
         "unknown variant `on`, expected `restricted` or `enabled`"},
        {R"({"type":"external-sandbox","network_access":{"enabled":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"type":"external-sandbox","network_access":{"enabled":{"a":1}}})", "invalid type: map, expected unit"},
        {R"({"type":"external-sandbox","network_access":{"enabled":[]}})", "invalid type: sequence, expected unit"},
        {R"({"type":"external-sandbox","network_access":{}})", "invalid value: map, expected map with a single key"},
        {R"({"type":"external-sandbox","network_access":{"enabled":null,"restricted":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"external-sandbox","network_access":true})",
         "invalid type: boolean `true`, expected string or map"},
        {R"({"type":"external-sandbox","network_access":null})", "invalid type: null, expected string or map"},
        {R"({"type":"external-sandbox","network_access":[]})", "invalid type: sequence, expected string or map"},
        {R"({"type":"read-only","network_access":18446744073709551615})",
         "invalid type: integer `18446744073709551615`, expected a boolean"},
        {R"({"type":"read-only","network_access":-9223372036854775808})",
         "invalid type: integer `-9223372036854775808`, expected a boolean"},
        {R"({"type":"read-only","network_access":-0})", "invalid type: integer `0`, expected a boolean"},
        {R"({"type":"read-only","network_access":2e0})", "invalid type: floating point `2.0`, expected a boolean"},
    };
    // Field errors carry no "at line" suffix, so the whole message must match exactly.
    for (const auto& c : cases) {
        auto result = sandbox_policy_from_json(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.expected) << c.text;
    }
}

// The home guard turns "~/y" into "/Users/me/y" for the whole test.
TEST(SandboxPolicyJson, BaseDirectoryResolvesRelativeRoots) {
    ScopedAbsolutePathHome home(std::string("/Users/me"));
    const std::string text = R"(["workspace-write",["rel/dir","/abs/./x","~/y",""]])";
    {
        // The inner braces end the base guard before the second parse, which must then see no
        // base.
        ScopedAbsolutePathBase base(std::string("/w"));
        auto result = sandbox_policy_from_json(text);
        ASSERT_TRUE(result.has_value()) << result.error();
        // "rel/dir" joins the base, "/abs/./x" loses its ".", and "" resolves to the base itself,
        // "/w".
        EXPECT_EQ(*result, (SandboxPolicy{P::WorkspaceWrite{
                               {path("/w/rel/dir"), path("/abs/x"), path("/Users/me/y"), path("/w")}}}));
    }
    // The same text is refused once no base is in scope, because its first root is relative.
    auto without_base = sandbox_policy_from_json(text);
    ASSERT_FALSE(without_base.has_value());
    EXPECT_EQ(without_base.error(), "AbsolutePathBuf deserialized without a base path");
}

}  // namespace
}  // namespace qv::protocol
