#include "base/json_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qv::json_text {

std::string quote(std::string_view text, Style style) {
    const bool json = style == Style::Json;
    std::string valid = utf8::to_lossy(text);
    std::string out = "\"";
    out.reserve(valid.size() + 2);
    for (unsigned char c : valid) {
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b':
                if (json) {
                    out += "\\b";
                    continue;
                }
                break;
            case '\f':
                if (json) {
                    out += "\\f";
                    continue;
                }
                break;
            case '\0':
                if (style == Style::Debug) {
                    out += "\\0";
                    continue;
                }
                break;
            default:
                break;
        }
        if (json && c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else if (!json && (c < 0x20 || c == 0x7f)) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace qv::json_text
