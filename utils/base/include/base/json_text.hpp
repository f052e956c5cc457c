#pragma once
// Texts written between double quotes, for JSON documents and for messages.
// Invalid UTF-8 is written with U+FFFD in place of each bad sequence, so the
// result is always valid UTF-8; "/" and every byte from 0x80 up are written
// as they are.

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
