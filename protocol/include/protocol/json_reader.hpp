#pragma once
// A small streaming JSON reader for policy documents. It keeps what packaged
// readers drop: member order, repeated keys, and the line and column at which
// the reader stood when something went wrong. Callers drive it token by token
// (so a decoder can refuse a document as soon as it sees a bad member) or read
// whole values into a Value tree.
//
// Not thread-safe: one Reader per document and thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::protocol::json {

// Arrays and objects nest at most this deep, the outermost counting as one.
inline constexpr std::size_t MAX_NESTING = 127;

struct Position {
    std::size_t line = 1;    // from 1
    std::size_t column = 0;  // bytes from the start of the line
    bool operator==(const Position&) const = default;
};

struct ReadError {
    std::string message;
    std::optional<Position> position;  // none for errors found after reading

    // The message, followed by " at line {} column {}" when positioned.
    std::string to_string() const;
    bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// One JSON value, members in document order with repeats kept.
struct Value {
    enum class Kind {
        Null,     // null
        Boolean,  // true or false
        Integer,  // a number without fraction or exponent
        Float,    // a number with a fraction or exponent
        String,   // a string, escapes decoded, valid UTF-8
        Array,    // an array
        Object,   // an object
    };
    using Member = std::pair<std::string, Value>;

    Kind kind = Kind::Null;
    bool boolean = false;
    bool negative = false;        // Integer: below zero (never set for zero)
    std::uint64_t magnitude = 0;  // Integer: absolute value when it fits 64 bits
    std::string digits;           // Integer: decimal digits of a wider one, else empty
    double number = 0;            // Float
    std::string string;
    std::vector<Value> items;
    std::vector<Member> members;

    bool operator==(const Value&) const = default;
};

// How a value is named when it is not what was expected: "boolean `true`",
// "integer `-3`", "floating point `1.5`", "string \"x\"", "null", "sequence",
// "map".
std::string describe(const Value& value);

// "string " followed by the text in double quotes, with '"', '\' and control
// characters escaped.
std::string describe_string(std::string_view text);

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips white space and answers the next byte without consuming it; none
    // at the end of the text.
    std::optional<char> peek();

    // Where the reader stands: after everything consumed so far.
    Position position() const { return position_of(offset_); }
    // As if the next byte had been consumed too (for faults found on it).
    Position peek_position() const { return position_of(offset_ < text_.size() ? offset_ + 1 : offset_); }

    ReadError error_here(std::string message) const { return {std::move(message), position()}; }
    ReadError error_at_peek(std::string message) const { return {std::move(message), peek_position()}; }

    // Any value, containers included, counting nesting from the current depth.
    ReadResult<Value> read_value();

    // A string; the next byte must be '"'.
    ReadResult<std::string> read_string();

    // Opens an object or array: the next byte must be '{' (or '[').
    ReadResult<void> begin_object();
    ReadResult<void> begin_array();

    // The next key of the open object, or none after its closing brace was
    // consumed. The colon is left for read_colon.
    ReadResult<std::optional<std::string>> next_key();
    ReadResult<void> read_colon();

    // True when the open array has another element (its comma consumed);
    // false after its closing bracket was consumed.
    ReadResult<bool> next_element();

    // Only white space may follow the value.
    ReadResult<void> finish();

private:
    Position position_of(std::size_t offset) const;
    ReadResult<void> enter(char open);
    ReadResult<Value> read_number();
    ReadResult<Value> read_literal(std::string_view word, Value value);
    ReadResult<char32_t> read_hex_escape();

    std::string_view text_;
    std::size_t offset_ = 0;
    std::size_t depth_ = 0;
    // Per open container: whether it already produced a member or element.
    std::vector<bool> started_;
};

}  // namespace qv::protocol::json
