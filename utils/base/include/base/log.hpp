#pragma once
// A structured log facade: level, target (the emitting module's path, e.g.
// "lumex_protocol::permissions"), message and ordered fields. No sink is
// installed by default, so nothing is written and nothing is formatted until an
// embedder installs one. Thread-safe: sinks may be swapped while others log.

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace qv::log {

enum class Level {
    Error,  // an operation failed
    Warn,   // something was dropped or refused that the user may care about
    Info,   // a notable, expected event
    Debug,  // detail for developers
    Trace,  // very fine detail
};

std::string_view level_name(Level level);

// The value of one field: text, an integer or a boolean, so that a structured
// sink can keep the type ("server.port" stays a number). Text converts
// implicitly from any string-like value, so fields are built from text as
// plainly as from numbers.
class FieldValue {
public:
    enum class Kind {
        Text,     // a string
        Integer,  // a signed or unsigned integer of up to 64 bits
        Boolean,  // true or false
    };

    FieldValue() = default;  // empty text
    FieldValue(std::string text) : value_(std::move(text)) {}
    FieldValue(std::string_view text) : value_(std::string(text)) {}
    FieldValue(const char* text) : value_(std::string(text)) {}
    FieldValue(bool flag) : value_(flag) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FieldValue(T number) {
        // Non-negative numbers are kept unsigned whatever their type, so one
        // number compares equal however it was given.
        if constexpr (std::is_signed_v<T>) {
            if (number < 0) {
                value_ = static_cast<std::int64_t>(number);
                return;
            }
        }
        value_ = static_cast<std::uint64_t>(number);
    }

    Kind kind() const;
    // The text of a Text value; null for the other kinds.
    const std::string* text() const { return std::get_if<std::string>(&value_); }
    // An Integer value that fits the type; none otherwise.
    std::optional<std::int64_t> integer() const;
    std::optional<std::uint64_t> unsigned_integer() const;
    std::optional<bool> boolean() const;
    // Text as it is, integers in decimal, booleans as "true" or "false".
    std::string to_string() const;

    bool operator==(const FieldValue&) const = default;

private:
    std::variant<std::string, std::int64_t, std::uint64_t, bool> value_;
};

// For test failure messages.
void PrintTo(const FieldValue& value, std::ostream* out);

struct Field {
    std::string name;
    FieldValue value;
    bool operator==(const Field&) const = default;
};

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const;
    // Called from whichever thread logs; implementations synchronise themselves.
    virtual void write(const Record& record) = 0;
};

// Installs `sink` process-wide (nullptr removes it) and returns the previous one.
// A thread that logged through the previous sink keeps its reference to it
// until it next logs or ends.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

// True when a sink is installed and wants this level and target.
bool enabled(Level level, std::string_view target);

// `text` with every control character written as an escape: \n, \r, \t and
// \0, and the other C0 controls, DEL and the C1 controls (U+0080 to U+009F)
// as \u{x} (lower-case hex, unpadded). Everything else is kept as it is.
// What a record carries comes in part from outside (names, status lines,
// peers' error texts): written raw, a control byte could rewrite the
// terminal that shows the line, or split the line where it is stored.
std::string printable(std::string_view text);

// Hands the record to the sink, its message and text fields made printable.
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

// Keeps every record in memory; for tests.
class CapturingSink : public Sink {
public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    // Records of one target, in order.
    std::vector<Record> records_for(std::string_view target) const;
    // Messages only, in order.
    std::vector<std::string> messages() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Installs a sink for the lifetime of the object and puts the previous one back.
class ScopedSink {
public:
    explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(set_sink(std::move(sink))) {}
    ~ScopedSink() { set_sink(std::move(previous_)); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    std::shared_ptr<Sink> previous_;
};

}  // namespace qv::log
