// The policy JSON reader on any text: no crash, error texts that fit on one
// line, and every value it accepts written back out and read again gives the
// same tree (member order and repeated keys included).

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "protocol/json_reader.hpp"

namespace {

using qv::protocol::json::Value;

// False when the value holds a number that has no JSON spelling.
bool write_json(const Value& value, std::string& out) {
    switch (value.kind) {
        case Value::Kind::Null:
            out += "null";
            return true;
        case Value::Kind::Boolean:
            out += value.boolean ? "true" : "false";
            return true;
        case Value::Kind::Integer:
            if (!value.digits.empty()) {
                out += fmt::format("{}{}", value.negative ? "-" : "", value.digits);
            } else {
                out += fmt::format("{}{}", value.negative ? "-" : "", value.magnitude);
            }
            return true;
        case Value::Kind::Float: {
            if (!std::isfinite(value.number)) return false;
            std::string number = fmt::format("{}", value.number);
            // Keep it a float: "1" would come back as an integer.
            if (number.find_first_of(".eE") == std::string::npos) number += ".0";
            out += number;
            return true;
        }
        case Value::Kind::String:
            out += qv::fuzz::json_quote(value.string);
            return true;
        case Value::Kind::Array:
            out += '[';
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                if (i > 0) out += ',';
                if (!write_json(value.items[i], out)) return false;
            }
            out += ']';
            return true;
        case Value::Kind::Object:
            out += '{';
            for (std::size_t i = 0; i < value.members.size(); ++i) {
                if (i > 0) out += ',';
                out += qv::fuzz::json_quote(value.members[i].first);
                out += ':';
                if (!write_json(value.members[i].second, out)) return false;
            }
            out += '}';
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::protocol::json;
    const std::string_view text = qv::fuzz::as_text(data, size);

    Reader reader(text);
    ReadResult<Value> value = reader.read_value();
    if (value) {
        if (auto end = reader.finish(); !end) value = std::unexpected(end.error());
    }
    if (!value) {
        const std::string message = value.error().to_string();
        qv::fuzz::check(!message.empty(), "read error has a text");
        // Only a decoded escape can put a line feed into a message.
        if (text.find('\\') == std::string_view::npos) {
            qv::fuzz::check(message.find('\n') == std::string::npos, "read error is one line", message);
        }
        return 0;
    }

    (void)describe(*value);
    std::string written;
    if (!write_json(*value, written)) return 0;
    Reader again(written);
    ReadResult<Value> reread = again.read_value();
    qv::fuzz::check(reread.has_value(), "written value reads again", written);
    qv::fuzz::check(again.finish().has_value(), "written value has nothing after it", written);
    qv::fuzz::check(*reread == *value, "written value reads back the same", written);
    return 0;
}
