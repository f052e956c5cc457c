#include "base/json_text.hpp"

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

}  // namespace

std::string quote(std::string_view text, Style style) {
    const std::string valid = utf8::to_lossy(text);
    std::string out = "\"";
    out.reserve(valid.size() + 2);
    for (unsigned char c : valid) {
        if (const char* escape = short_escape(c, style)) {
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
