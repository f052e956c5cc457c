#include "base/json_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using qv::json_text::quote;
using qv::json_text::Style;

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
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quote(c.text), c.json);
        EXPECT_EQ(quote(c.text, Style::Debug), c.debug);
        EXPECT_EQ(quote(c.text, Style::DebugBracedNul), c.debug_braced_nul);
        EXPECT_EQ(quote(c.text, Style::DebugAllBraced), c.debug_all_braced);
    }
}

}  // namespace
