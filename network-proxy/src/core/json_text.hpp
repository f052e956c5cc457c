#pragma once
// Compact JSON objects written member by member, so the member order is
// exactly the order of the calls. Text that is not valid UTF-8 is written with
// U+FFFD in place of each bad sequence, so the result is always valid JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json_text.hpp"

namespace qv::network_proxy {

class JsonObjectWriter {
public:
    void string(std::string_view key, std::string_view value) { member(key, json_text::quote(value)); }
    void optional_string(std::string_view key, const std::optional<std::string>& value) {
        member(key, value ? json_text::quote(*value) : std::string("null"));
    }
    void null(std::string_view key) { member(key, "null"); }
    void number(std::string_view key, std::int64_t value) { member(key, fmt::format("{}", value)); }
    std::string finish() && { return out_ + "}"; }

private:
    void member(std::string_view key, std::string_view value) {
        out_ += out_.size() == 1 ? "" : ",";
        out_ += json_text::quote(key);
        out_ += ':';
        out_ += value;
    }
    std::string out_ = "{";
};

}  // namespace qv::network_proxy
