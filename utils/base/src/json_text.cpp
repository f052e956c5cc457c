/*
 * Writes a text as a double-quoted literal. Invalid UTF-8 is replaced with U+FFFD first, then the
 * bytes are walked one by one. In the debug styles, each code point from U+0080 up is checked
 * against a range table. Lower bytes go through short_escape, then through the style's numeric
 * form.
 */
#include "base/json_text.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qv::json_text {
namespace {

// The two-character escape `style` writes for `c`, or null when it has none.
const char* short_escape(unsigned char c, Style style) {
    const bool line_controls = style != Style::DebugAllBraced;
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return line_controls ? "\\n" : nullptr;
        case '\r': return line_controls ? "\\r" : nullptr;
        case '\t': return line_controls ? "\\t" : nullptr;
        case '\b': return style == Style::Json ? "\\b" : nullptr;
        case '\f': return style == Style::Json ? "\\f" : nullptr;
        case '\0': return style == Style::Debug ? "\\0" : nullptr;
        default: return nullptr;
    }
}

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// The lookup below runs upper_bound on `first`, so the included ranges must be in ascending order
// and must not overlap.
constexpr CodePointRange DEBUG_ESCAPES[] = {
#include "debug_escapes.inc"
};

// Whether a debug style writes `code_point` (U+0080 or above) as \u{x}.
bool debug_escapes(char32_t code_point) {
    // Finds the first range that starts above the code point; the range just before it is the only
    // one that could hold it.
    const auto after = std::upper_bound(std::begin(DEBUG_ESCAPES), std::end(DEBUG_ESCAPES), code_point,
                                        [](char32_t value, const CodePointRange& range) { return value < range.first; });
    return after != std::begin(DEBUG_ESCAPES) && code_point <= std::prev(after)->last;
}

}  // namespace

std::string quote(std::string_view text, Style style) {
    const std::string valid = utf8::to_lossy(text);
    std::string out = "\"";
    out.reserve(valid.size() + 2);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c >= 0x80 && style != Style::Json) {
            // The lossy copy is valid UTF-8, so a whole code point starts here.
            std::size_t length = 1;
            const char32_t code_point = utf8::decode_front(std::string_view(valid).substr(i), length).value_or(c);
            if (debug_escapes(code_point)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
            } else {
                out.append(valid, i, length);
            }
            // Skips the rest of this code point's bytes; the loop's own ++i adds the last one.
            i += length - 1;
        } else if (const char* escape = short_escape(c, style)) {
            out += escape;
        } else if (style == Style::Json && c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else if (style != Style::Json && (c < 0x20 || c == 0x7f)) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace qv::json_text
