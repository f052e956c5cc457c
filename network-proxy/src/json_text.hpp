#pragma once
// Compact JSON objects written member by member, so the member order is
// exactly the order of the calls. Text that is not valid UTF-8 is written with
// U+FFFD in place of each bad sequence, so the result is always valid JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qv::network_proxy {

// `text` as a JSON string literal: quotation mark, backslash and control
// characters escaped, everything else written unchanged.
inline std::string json_quoted(std::string_view text) {
    std::string valid = qv::utf8::to_lossy(text);
    std::string out = "\"";
    for (unsigned char c : valid) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

class JsonObjectWriter {
public:
    void string(std::string_view key, std::string_view value) { member(key, json_quoted(value)); }
    void optional_string(std::string_view key, const std::optional<std::string>& value) {
        member(key, value ? json_quoted(*value) : std::string("null"));
    }
    void null(std::string_view key) { member(key, "null"); }
    void number(std::string_view key, std::int64_t value) { member(key, fmt::format("{}", value)); }
    std::string finish() && { return out_ + "}"; }

private:
    void member(std::string_view key, std::string_view value) {
        out_ += out_.size() == 1 ? "" : ",";
        out_ += json_quoted(key);
        out_ += ':';
        out_ += value;
    }
    std::string out_ = "{";
};

}  // namespace qv::network_proxy
