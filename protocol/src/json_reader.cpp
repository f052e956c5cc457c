/*
 * Implements the streaming reader from the header on three pieces of state: a byte offset into the
 * text, a nesting depth, and one "started" flag per open container. Every token call starts with
 * peek, which skips white space for good. begin_object and begin_array push a flag, and next_key
 * and next_element use it to demand commas only between members; the closing brace or bracket pops
 * it. read_value builds a Value tree by calling these same token methods recursively, so both ways
 * of reading share one set of rules. Error positions are worked out only when asked for, by
 * rescanning the text up to the offset.
 */
#include "protocol/json_reader.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace qv::protocol::json {

namespace {

// Only JSON's four white-space bytes are skipped; any other byte, form feed included, is left to
// be refused by whichever call reads it.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// fmt prints the shortest text that reads back as the same double, so 2.0 prints as "2" and gets
// ".0" added; "1e+20" already holds non-digit characters and is left alone.
std::string describe_float(double number) {
    std::string text = fmt::format("{}", number);
    // Keep a float recognisable as one: 2 becomes 2.0.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

// Upper and lower case hex digits are both accepted; any other byte gives none.
std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

std::string ReadError::to_string() const {
    if (!position) return message;
    return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string describe_string(std::string_view text) {
    return "string " + json_text::quote(text, json_text::Style::DebugBracedNul);
}

// Integers too wide for 64 bits are named by their kept digits; the others by sign plus magnitude,
// so -3 shows as "integer `-3`".
std::string describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Boolean: return fmt::format("boolean `{}`", value.boolean);
        case Value::Kind::Integer:
            if (!value.digits.empty()) return fmt::format("integer `{}{}`", value.negative ? "-" : "", value.digits);
            return fmt::format("integer `{}{}`", value.negative ? "-" : "", value.magnitude);
        case Value::Kind::Float: return fmt::format("floating point `{}`", describe_float(value.number));
        case Value::Kind::String: return describe_string(value.string);
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    // Reached only if kind holds a value outside the listed enumerators.
    return "value";
}

Position Reader::position_of(std::size_t offset) const {
    Position position;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++position.line;
            line_start = i + 1;
        }
    }
    position.column = offset - line_start;
    return position;
}

// Not const: the skipped white space stays consumed, so position() after a peek already stands on
// the next token.
std::optional<char> Reader::peek() {
    while (offset_ < text_.size() && is_white_space(text_[offset_])) ++offset_;
    if (offset_ == text_.size()) return std::nullopt;
    return text_[offset_];
}

// Depth is checked before the byte is consumed. Going from depth 0 to 1 opens the outermost
// container, so 127 nested containers are accepted and the 128th is refused. The pushed false
// means the first member or element needs no comma.
ReadResult<void> Reader::enter(char open) {
    std::optional<char> c = peek();
    if (!c) return std::unexpected(error_here("EOF while parsing a value"));
    if (*c != open) return std::unexpected(error_at_peek(fmt::format("expected `{}`", open)));
    if (depth_ + 1 > MAX_NESTING) return std::unexpected(error_at_peek("recursion limit exceeded"));
    ++offset_;
    ++depth_;
    started_.push_back(false);
    return {};
}

ReadResult<void> Reader::begin_object() { return enter('{'); }
ReadResult<void> Reader::begin_array() { return enter('['); }

// Precondition: a container opened by begin_object is the innermost open one, because
// started_.back() needs a non-empty stack. A closing brace pops the container and answers none.
ReadResult<std::optional<std::string>> Reader::next_key() {
    std::optional<char> c = peek();
    if (!c) return std::unexpected(error_here("EOF while parsing an object"));
    if (*c == '}') {
        ++offset_;
        --depth_;
        started_.pop_back();
        return std::nullopt;
    }
    // From the second member on, a comma must come first. A brace straight after that comma is
    // refused as a trailing comma.
    if (started_.back()) {
        if (*c != ',') return std::unexpected(error_at_peek("expected `,` or `}`"));
        ++offset_;
        c = peek();
        if (!c) return std::unexpected(error_here("EOF while parsing a value"));
        if (*c == '}') return std::unexpected(error_at_peek("trailing comma"));
    }
    if (*c != '"') return std::unexpected(error_at_peek("key must be a string"));
    // The flag is set before the key is read, so the next call demands a comma even if this key
    // fails.
    started_.back() = true;
    ReadResult<std::string> key = read_string();
    if (!key) return std::unexpected(std::move(key).error());
    return std::optional<std::string>(std::move(*key));
}

ReadResult<void> Reader::read_colon() {
    std::optional<char> c = peek();
    if (!c) return std::unexpected(error_here("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(error_at_peek("expected `:`"));
    ++offset_;
    return {};
}

// Mirrors next_key for arrays, but reads nothing after answering true: the caller must then read
// exactly one element, with read_value or the token methods.
ReadResult<bool> Reader::next_element() {
    std::optional<char> c = peek();
    if (!c) return std::unexpected(error_here("EOF while parsing a list"));
    if (*c == ']') {
        ++offset_;
        --depth_;
        started_.pop_back();
        return false;
    }
    if (started_.back()) {
        if (*c != ',') return std::unexpected(error_at_peek("expected `,` or `]`"));
        ++offset_;
        c = peek();
        if (!c) return std::unexpected(error_here("EOF while parsing a value"));
        if (*c == ']') return std::unexpected(error_at_peek("trailing comma"));
    }
    started_.back() = true;
    return true;
}

// Trailing white space is allowed; any other byte is reported at the position just past it.
ReadResult<void> Reader::finish() {
    if (peek()) return std::unexpected(error_at_peek("trailing characters"));
    return {};
}

// Decides what to read from the first byte alone. Recursion is bounded because each nested
// container passes through enter and its depth check.
ReadResult<Value> Reader::read_value() {
    std::optional<char> c = peek();
    if (!c) return std::unexpected(error_here("EOF while parsing a value"));
    switch (*c) {
        case '{': {
            if (auto opened = begin_object(); !opened) return std::unexpected(std::move(opened).error());
            Value object;
            object.kind = Value::Kind::Object;
            while (true) {
                ReadResult<std::optional<std::string>> key = next_key();
                if (!key) return std::unexpected(std::move(key).error());
                if (!*key) break;
                if (auto colon = read_colon(); !colon) return std::unexpected(std::move(colon).error());
                ReadResult<Value> member = read_value();
                if (!member) return member;
                // Repeated keys are appended in document order, never merged.
                object.members.emplace_back(std::move(**key), std::move(*member));
            }
            return object;
        }
        case '[': {
            if (auto opened = begin_array(); !opened) return std::unexpected(std::move(opened).error());
            Value array;
            array.kind = Value::Kind::Array;
            while (true) {
                ReadResult<bool> more = next_element();
                if (!more) return std::unexpected(std::move(more).error());
                if (!*more) break;
                ReadResult<Value> item = read_value();
                if (!item) return item;
                array.items.push_back(std::move(*item));
            }
            return array;
        }
        case '"': {
            ReadResult<std::string> text = read_string();
            if (!text) return std::unexpected(std::move(text).error());
            Value string;
            string.kind = Value::Kind::String;
            string.string = std::move(*text);
            return string;
        }
        case 't': {
            Value value;
            value.kind = Value::Kind::Boolean;
            value.boolean = true;
            return read_literal("true", std::move(value));
        }
        case 'f': {
            Value value;
            value.kind = Value::Kind::Boolean;
            return read_literal("false", std::move(value));
        }
        case 'n': return read_literal("null", Value{});
        // Only '-' or a digit can start a number, so "+1" and ".5" are refused here.
        default:
            if (*c == '-' || is_digit(*c)) return read_number();
            return std::unexpected(error_at_peek("expected value"));
    }
}

// Compares the word byte by byte from the current offset and does not look at what follows: in
// "truex", true is read and the 'x' is left for the next call to refuse.
ReadResult<Value> Reader::read_literal(std::string_view word, Value value) {
    for (char expected : word) {
        if (offset_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        if (text_[offset_] != expected) return std::unexpected(error_at_peek("expected ident"));
        ++offset_;
    }
    return value;
}

// Follows JSON's number grammar: an optional '-', then a lone '0' or a run of digits, then an
// optional fraction and an optional signed exponent. After a leading zero, "01" reads as 0 and
// leaves "1" for the caller.
ReadResult<Value> Reader::read_number() {
    const std::size_t start = offset_;
    // Every look at the next byte checks the end of the text first.
    const auto at = [&](auto predicate) { return offset_ < text_.size() && predicate(text_[offset_]); };
    const auto digits = [&] {
        const std::size_t before = offset_;
        while (at(is_digit)) ++offset_;
        return offset_ > before;
    };
    const bool negative = at([](char c) { return c == '-'; });
    if (negative) ++offset_;
    const std::size_t integer_start = offset_;
    if (at([](char c) { return c == '0'; })) {
        ++offset_;
    } else if (!digits()) {
        if (offset_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        return std::unexpected(error_at_peek("invalid number"));
    }
    const std::size_t integer_end = offset_;
    bool is_float = false;
    if (at([](char c) { return c == '.'; })) {
        ++offset_;
        is_float = true;
        if (!digits()) {
            if (offset_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
            return std::unexpected(error_at_peek("invalid number"));
        }
    }
    if (at([](char c) { return c == 'e' || c == 'E'; })) {
        ++offset_;
        is_float = true;
        if (at([](char c) { return c == '+' || c == '-'; })) ++offset_;
        if (!digits()) {
            if (offset_ == text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
            return std::unexpected(error_at_peek("invalid number"));
        }
    }

    Value value;
    if (!is_float) {
        // Integers keep their exact value while they fit 64 bits (signed for
        // negative ones); wider ones keep their digits.
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (std::size_t i = integer_start; i < integer_end; ++i) {
            const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
            // magnitude * 10 + digit fits exactly when magnitude <= (max - digit) / 10. At
            // 1844674407370955161, digit 5 still fits (the limit is 1844674407370955161) but digit
            // 6 overflows (the limit is 1844674407370955160).
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        // A negative value may reach 2^63, the size of the lowest signed 64-bit value, so
        // -9223372036854775808 keeps its magnitude while -9223372036854775809 falls through to the
        // digits path.
        const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::uint64_t>::max();
        if (!overflow && magnitude <= limit) {
            value.kind = Value::Kind::Integer;
            // "-0" is stored as plain zero.
            value.negative = negative && magnitude != 0;
            value.magnitude = magnitude;
            return value;
        }
    }
    // The C locale is never changed in this program, so strtod reads '.'.
    // Numbers beyond a double's range are refused, integers included, as
    // other JSON readers do.
    const std::string literal(text_.substr(start, offset_ - start));
    const double number = std::strtod(literal.c_str(), nullptr);
    // strtod gives infinity for values beyond a double's range, so an integer of more than about
    // 309 digits is refused too; the position is just after the whole number.
    if (!std::isfinite(number)) return std::unexpected(error_here("number out of range"));
    if (!is_float) {
        value.kind = Value::Kind::Integer;
        // Wide integers keep their sign and their digits exactly as written, and magnitude stays
        // 0.
        value.negative = negative;
        value.digits = text_.substr(integer_start, integer_end - integer_start);
        return value;
    }
    value.kind = Value::Kind::Float;
    value.number = number;
    return value;
}

// Exactly four hex digits are read, giving at most 0xFFFF; for example "00e9" gives 0xE9.
ReadResult<char32_t> Reader::read_hex_escape() {
    // The reader stands just after "\u".
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        if (offset_ == text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
        std::optional<unsigned> digit = hex_digit(text_[offset_]);
        if (!digit) return std::unexpected(error_at_peek("invalid escape"));
        unit = unit * 16 + *digit;
        ++offset_;
    }
    return unit;
}

ReadResult<std::string> Reader::read_string() {
    std::optional<char> c = peek();
    if (!c) return std::unexpected(error_here("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(error_at_peek("expected string"));
    ++offset_;
    std::string out;
    while (true) {
        if (offset_ == text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
        const char byte = text_[offset_];
        if (byte == '"') {
            ++offset_;
            return out;
        }
        // Raw bytes below 0x20, tab and newline included, must be written as escapes.
        if (static_cast<unsigned char>(byte) < 0x20) {
            return std::unexpected(error_at_peek("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (byte == '\\') {
            ++offset_;
            if (offset_ == text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
            const char escape = text_[offset_];
            switch (escape) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    ++offset_;
                    ReadResult<char32_t> unit = read_hex_escape();
                    if (!unit) return std::unexpected(std::move(unit).error());
                    char32_t code_point = *unit;
                    // A low surrogate with no high one before it is refused, reported at the
                    // position after its four digits.
                    if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
                        return std::unexpected(error_here("lone trailing surrogate in hex escape"));
                    }
                    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                        if (text_.substr(offset_, 2) != "\\u") {
                            return std::unexpected(error_here("lone leading surrogate in hex escape"));
                        }
                        offset_ += 2;
                        ReadResult<char32_t> low = read_hex_escape();
                        if (!low) return std::unexpected(std::move(low).error());
                        if (*low < 0xDC00 || *low > 0xDFFF) {
                            return std::unexpected(error_here("lone leading surrogate in hex escape"));
                        }
                        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    utf8::append(out, code_point);
                    continue;  // the hex escape already advanced the reader
                }
                default: return std::unexpected(error_at_peek("invalid escape"));
            }
            ++offset_;
            continue;
        }
        // ASCII bytes are copied one at a time.
        if (static_cast<unsigned char>(byte) < 0x80) {
            out.push_back(byte);
            ++offset_;
            continue;
        }
        // A multi-byte sequence is checked as one UTF-8 character whose byte count is set in
        // length, then copied unchanged; a malformed sequence is reported at its first byte.
        std::size_t length = 0;
        if (!utf8::decode_front(text_.substr(offset_), length)) {
            return std::unexpected(error_at_peek("invalid unicode code point"));
        }
        out.append(text_.substr(offset_, length));
        offset_ += length;
    }
}

}  // namespace qv::protocol::json
