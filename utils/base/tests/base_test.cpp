/*
 * Google Test cases for the Error context chain with its kinds and OS code, and for the log
 * facade's delivery and control-character escaping. Further cases cover FieldValue kinds and
 * equality, and UTF-8 lossy repair and trimming. The log tests install a CapturingSink through
 * ScopedSink so that records stay inside the test. They rely on no sink being installed outside
 * those scopes.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace {

TEST(Error, ContextChainKeepsRootKindAndOrder) {
    // Contexts are added innermost first, so "open policy" sits between the root and the outermost
    // message.
    qv::Error e = qv::Error::from_errno(ENOENT).context("open policy").context("read network proxy config");
    EXPECT_EQ(e.message(), "read network proxy config");
    EXPECT_EQ(e.root_message(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.full_chain(), "read network proxy config: open policy: No such file or directory (os error 2)");
    EXPECT_EQ(e.io_kind(), qv::IoErrorKind::NotFound);
    // The kind stays on the root only, so once a context is added the outermost error has none.
    EXPECT_EQ(e.outermost_io_kind(), std::nullopt);
    EXPECT_EQ(e.os_code(), ENOENT);

    qv::Error plain = qv::Error::io(qv::IoErrorKind::PermissionDenied, "blocked");
    // With no context, the root is also the outermost, so both readings give PermissionDenied.
    EXPECT_EQ(plain.outermost_io_kind(), qv::IoErrorKind::PermissionDenied);
    EXPECT_EQ(plain.os_code(), std::nullopt);
    EXPECT_EQ(fmt::format("{}", plain), "blocked");
}

TEST(Log, NothingIsDeliveredWithoutSinkAndCapturingSinkKeepsOrder) {
    // Passes only while no sink is installed, that is, outside any ScopedSink.
    EXPECT_FALSE(qv::log::enabled(qv::log::Level::Error, "t"));
    auto sink = std::make_shared<qv::log::CapturingSink>();
    {
        qv::log::ScopedSink scoped(sink);
        qv::log::info("lumex_protocol::permissions", "one {}", 1);
        qv::log::emit(qv::log::Level::Warn, "other", "two", {{"a", "1"}, {"b", "2"}});
    }
    // Logged after the ScopedSink ended and the previous, empty sink came back, so it is not
    // captured and the count stays at 2.
    qv::log::warn("t", "after");
    auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "lumex_protocol::permissions");
    EXPECT_EQ(records[0].message, "one 1");
    EXPECT_EQ(records[1].fields, (std::vector<qv::log::Field>{{"a", "1"}, {"b", "2"}}));
}

// Text from outside reaches records (names, status lines, peers' error
// texts): no record carries a control character, in its message or its text
// fields, whichever way a sink then writes it.
TEST(Log, RecordsCarryNoControlCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text stays", "upstream proxy refused CONNECT: HTTP/1.1 407 Bad", ""},
        {"an upstream proxy's refusal line", "HTTP/1.1 407 Bad\x1b[31m\x07\x08\x7f",
         "HTTP/1.1 407 Bad\\u{1b}[31m\\u{7}\\u{8}\\u{7f}"},
        {"line ends, tab and NUL", std::string("a\r\nb\tc\0d", 8), "a\\r\\nb\\tc\\0d"},
        {"C1 controls", "a\xc2\x9b" "31m\xc2\x85z", "a\\u{9b}31m\\u{85}z"},
        {"other UTF-8 and backslashes stay", "caf\xc3\xa9 \xc2\xa0 \\u{1b}", ""},
    };
    for (const Case& c : cases) {
        // An empty `shown` means the text needs no escape and must come back unchanged.
        const std::string expected = c.shown.empty() ? c.text : c.shown;
        EXPECT_EQ(qv::log::printable(c.text), expected) << c.name;
        auto sink = std::make_shared<qv::log::CapturingSink>();
        {
            qv::log::ScopedSink scoped(sink);
            // The same text goes through both paths: formatted into a message, and as a text field
            // beside an integer field that must stay untouched.
            qv::log::warn("t", "refused: {}", c.text);
            qv::log::emit(qv::log::Level::Info, "audit", "", {{"server.address", c.text}, {"server.port", 443}});
        }
        const auto records = sink->records();
        ASSERT_EQ(records.size(), 2u) << c.name;
        EXPECT_EQ(records[0].message, "refused: " + expected) << c.name;
        EXPECT_EQ(records[1].fields,
                  (std::vector<qv::log::Field>{{"server.address", expected}, {"server.port", 443}}))
            << c.name;
    }
}

TEST(Log, FieldValuesKeepTheirType) {
    using qv::log::FieldValue;
    const std::string owned = "text";
    const std::string_view view = owned;
    // Text fields are built from any string-like value, as before.
    const qv::log::Field fields[] = {{"a", "text"}, {"b", owned}, {"c", view}, {"d", std::string("text")}};
    for (const auto& field : fields) {
        ASSERT_NE(field.value.text(), nullptr) << field.name;
        EXPECT_EQ(*field.value.text(), "text");
    }
    struct Case {
        const char* name;
        FieldValue value;
        FieldValue::Kind kind;
        std::string shown;
    } cases[] = {
        {"text", FieldValue("443"), FieldValue::Kind::Text, "443"},
        {"port", FieldValue(std::uint16_t{443}), FieldValue::Kind::Integer, "443"},
        {"negative", FieldValue(-5), FieldValue::Kind::Integer, "-5"},
        {"widest unsigned", FieldValue(std::uint64_t{18446744073709551615u}), FieldValue::Kind::Integer,
         "18446744073709551615"},
        {"narrowest signed", FieldValue(std::int64_t{-9223372036854775807 - 1}), FieldValue::Kind::Integer,
         "-9223372036854775808"},
        {"false", FieldValue(false), FieldValue::Kind::Boolean, "false"},
        {"true", FieldValue(true), FieldValue::Kind::Boolean, "true"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.kind(), c.kind) << c.name;
        EXPECT_EQ(c.value.to_string(), c.shown) << c.name;
    }
    // An integer equals the same number whatever type it was given in, and
    // never its text.
    EXPECT_EQ(FieldValue(std::uint16_t{443}), FieldValue(443));
    EXPECT_EQ(FieldValue(std::uint16_t{443}).integer(), std::optional<std::int64_t>(443));
    EXPECT_NE(FieldValue(std::uint16_t{443}), FieldValue("443"));
    EXPECT_NE(FieldValue(false), FieldValue("false"));
    // bool and the integers are different variant alternatives, so false never equals 0.
    EXPECT_NE(FieldValue(false), FieldValue(0));
    EXPECT_EQ(FieldValue(true).boolean(), std::optional<bool>(true));
}

struct LossyCase {
    std::string input;
    std::string expected;
};

TEST(Utf8, LossyReplacesMaximalSubparts) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Traced through scan: "\xC0\xAF" gives two subparts, since 0xC0 cannot start a sequence and
    // 0xAF alone is a continuation. "\xF4\x90\x80\x80" fails at 0x90, above F4's bound 0x8F, and
    // leaves four.
    const LossyCase cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF" "b", "a" + fffd + "b"},
        // A truncated three-byte sequence is one replacement, not two.
        {"\xE2\x82", fffd},
        {"\xE2\x82" "a", fffd + "a"},
        // Surrogates and overlongs: each byte is its own subpart.
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xC0\xAF", fffd + fffd},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::utf8::to_lossy(c.input), c.expected) << c.input;
        // Input counts as valid exactly when the repair leaves it unchanged.
        EXPECT_EQ(qv::utf8::is_valid(c.input), c.input == c.expected) << c.input;
    }
}

TEST(Utf8, TrimUsesUnicodeWhiteSpaceOnly) {
    // \x0B and \x0C are White_Space too, so they go together with \r.
    EXPECT_EQ(qv::utf8::trim(" \t\n x y \r\x0B\x0C"), "x y");
    EXPECT_EQ(qv::utf8::trim("\xC2\xA0" "x" "\xE3\x80\x80"), "x");       // NBSP, ideographic space
    EXPECT_EQ(qv::utf8::trim("\xE2\x80\xA8x\xC2\x85"), "x");            // LINE SEPARATOR, NEL
    EXPECT_EQ(qv::utf8::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");        // ZERO WIDTH SPACE is not White_Space
    EXPECT_EQ(qv::utf8::trim("\x1Fx\x1C"), "\x1Fx\x1C");                // unit separators are not either
    // trim_start cannot decode 0xFF and stops at once; trim_end removes only the space, then fails
    // to decode 0xFF.
    EXPECT_EQ(qv::utf8::trim("\xFF "), "\xFF");                          // invalid bytes stay
    // trim_start consumes every byte, so trim_end receives an empty view and returns it.
    EXPECT_EQ(qv::utf8::trim("   "), "");
}

}  // namespace
