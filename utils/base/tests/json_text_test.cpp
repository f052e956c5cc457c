/*
 * Checks `quote` for the default JSON style and the three debug styles. A table gives each input
 * with the output expected from every style, and one loop compares all four. A second table covers
 * non-ASCII characters: JSON keeps them as written, while each debug style escapes them and all
 * three give the same text.
 */
#include "base/json_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using qv::json_text::quote;
using qv::json_text::Style;

// One input and what `quote` must give for it: with no style, then with Debug, DebugBracedNul and
// DebugAllBraced.
struct QuoteCase {
    std::string text;
    std::string json;
    std::string debug;
    std::string debug_braced_nul;
    std::string debug_all_braced;
};

TEST(JsonText, EachStyleEscapesItsOwnSet) {
    const QuoteCase cases[] = {
        {"plain / text", R"("plain / text")", R"("plain / text")", R"("plain / text")", R"("plain / text")"},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")", R"("\u{a}\u{d}\u{9}")"},
        {"\b\f", R"("\b\f")", R"("\u{8}\u{c}")", R"("\u{8}\u{c}")", R"("\u{8}\u{c}")"},
        {std::string("\0", 1), R"("\u0000")", R"("\0")", R"("\u{0}")", R"("\u{0}")"},
        {"\x01\x1f", R"("\u0001\u001f")", R"("\u{1}\u{1f}")", R"("\u{1}\u{1f}")", R"("\u{1}\u{1f}")"},
        {"\x7f", "\"\x7f\"", R"("\u{7f}")", R"("\u{7f}")", R"("\u{7f}")"},
        {"\xc3\xa9", "\"\xc3\xa9\"", "\"\xc3\xa9\"", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
        {"a\xffz", "\"a\xef\xbf\xbdz\"", "\"a\xef\xbf\xbdz\"", "\"a\xef\xbf\xbdz\"", "\"a\xef\xbf\xbdz\""},
    };
    for (const auto& c : cases) {
        // Every row runs the same four checks, so the input text is attached to each failure to
        // show which row broke.
        SCOPED_TRACE(c.text);
        // The call with no style must match the json column, so JSON is the default.
        EXPECT_EQ(quote(c.text), c.json);
        EXPECT_EQ(quote(c.text, Style::Debug), c.debug);
        EXPECT_EQ(quote(c.text, Style::DebugBracedNul), c.debug_braced_nul);
        EXPECT_EQ(quote(c.text, Style::DebugAllBraced), c.debug_all_braced);
    }
}

TEST(JsonText, DebugStylesEscapeWhatWouldNotShow) {
    // JSON keeps every character from U+0080 up; the debug styles escape the
    // ones a reader cannot see or that would change what precedes them.
    struct Case {
        const char* name;
        std::string text;
        std::string debug;
    } cases[] = {
        {"next line (C1)", "a\xc2\x85z", R"("a\u{85}z")"},
        {"control sequence introducer (C1)", "\xc2\x9b[2J", R"("\u{9b}[2J")"},
        {"last C1 control", "\xc2\x9f", R"("\u{9f}")"},
        {"no-break space", "\xc2\xa0", R"("\u{a0}")"},
        {"soft hyphen", "\xc2\xad", R"("\u{ad}")"},
        {"zero width space", "\xe2\x80\x8b", R"("\u{200b}")"},
        {"right-to-left override", "\xe2\x80\xae", R"("\u{202e}")"},
        {"line separator", "\xe2\x80\xa8", R"("\u{2028}")"},
        {"byte order mark", "\xef\xbb\xbf", R"("\u{feff}")"},
        {"private use", "\xee\x80\x80", R"("\u{e000}")"},
        {"unassigned", "\xf3\xb0\x80\x80", R"("\u{f0000}")"},
        {"combining mark", "e\xcc\x81", R"("e\u{301}")"},
        {"printable letters stay", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
        {"replacement character stays", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For JSON the expected text is the input between quotes, unchanged.
        EXPECT_EQ(quote(c.text), "\"" + c.text + "\"");
        EXPECT_EQ(quote(c.text, Style::Debug), c.debug);
        // All three debug styles must agree on every row here; they differ only on the ASCII
        // controls tested above.
        EXPECT_EQ(quote(c.text, Style::DebugBracedNul), c.debug);
        EXPECT_EQ(quote(c.text, Style::DebugAllBraced), c.debug);
    }
}

}  // namespace
