#pragma once
// Texts written between double quotes, for JSON documents and for messages.
// Invalid UTF-8 is written with U+FFFD in place of each bad sequence, so the
// result is always valid UTF-8; "/" is written as it is, and so is every
// character from U+0080 up in JSON. The debug styles write the characters from
// U+0080 up that would not show (C1 controls, format characters, spaces other
// than U+0020, separators, private use, unassigned) and combining marks as
// \u{x} too.

#include <string>
#include <string_view>

namespace qv::json_text {

// Which escapes a quoted text uses. All of them write '"' as \" and '\' as \\.
enum class Style {
    Json,            // a JSON string literal: \b \f \n \r \t, other C0 controls as \u00xx; DEL unchanged
    Debug,           // for messages: \n \r \t \0, other C0 controls and DEL as \u{x} (lower-case hex, unpadded)
    DebugBracedNul,  // as Debug, but NUL as \u{0} like the other controls
    DebugAllBraced,  // as Debug, but every C0 control as \u{x}: no short forms at all
};

// `text` in double quotes, escaped as `style` says.
std::string quote(std::string_view text, Style style = Style::Json);

}  // namespace qv::json_text
