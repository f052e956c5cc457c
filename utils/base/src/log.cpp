/*
 * Keeps one process-wide sink behind a mutex, plus a per-thread cached reference to it. The cache
 * is refreshed only when a generation counter moves, and set_sink bumps that counter. enabled and
 * emit reach the sink through thread_sink. emit rewrites the message and text fields only when a
 * scan finds a C0 control, DEL or a C1 control.
 */
#include "base/log.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <ostream>

namespace qv::log {
namespace {

// Guards g_sink and keeps it in step with g_sink_generation: set_sink changes both under it, and
// thread_sink reads both under it.
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;
// Lets the common case (no sink) skip the lock.
std::atomic<bool> g_has_sink{false};
// Counts set_sink calls (from 1), so that each thread knows when its own
// reference to the sink is out of date.
std::atomic<std::uint64_t> g_sink_generation{1};

struct ThreadSink {
    std::uint64_t generation = 0;  // 0: not read yet
    std::shared_ptr<Sink> sink;
};
thread_local ThreadSink t_sink;

// The installed sink, through this thread's own reference to it: the lock
// (and a copy of the shared reference) is taken only when another sink has
// been installed since this thread last looked. Threads that log at once,
// the proxy's workers on every request, then share no lock and no reference
// count; a disabled level costs one atomic load and the sink's own test.
Sink* thread_sink() {
    if (!g_has_sink.load(std::memory_order_acquire)) {
        // Resetting to a fresh ThreadSink also sets the generation back to 0, so the next sink
        // installed is read under the lock.
        if (t_sink.sink) t_sink = ThreadSink{};
        return nullptr;
    }
    // A thread's first call always takes this branch, since generation 0 never equals the counter,
    // which starts at 1 and only grows.
    if (t_sink.generation != g_sink_generation.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_sink_mutex);
        t_sink.sink = g_sink;
        // Read under the lock, so the stored generation belongs to the sink just copied. A
        // set_sink that lands after the first load only forces one more refresh.
        t_sink.generation = g_sink_generation.load(std::memory_order_relaxed);
    }
    return t_sink.sink.get();
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

FieldValue::Kind FieldValue::kind() const {
    if (std::holds_alternative<std::string>(value_)) return Kind::Text;
    if (std::holds_alternative<bool>(value_)) return Kind::Boolean;
    return Kind::Integer;
}

std::optional<std::int64_t> FieldValue::integer() const {
    // Only negative numbers are held signed, so this alternative always fits.
    if (const auto* negative = std::get_if<std::int64_t>(&value_)) return *negative;
    if (const auto* number = std::get_if<std::uint64_t>(&value_)) {
        // Unsigned values above INT64_MAX give none here; for example, 18446744073709551615 is
        // readable only through unsigned_integer().
        if (*number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(*number);
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> FieldValue::unsigned_integer() const {
    if (const auto* number = std::get_if<std::uint64_t>(&value_)) return *number;
    return std::nullopt;
}

std::optional<bool> FieldValue::boolean() const {
    if (const auto* flag = std::get_if<bool>(&value_)) return *flag;
    return std::nullopt;
}

std::string FieldValue::to_string() const {
    if (const auto* text = std::get_if<std::string>(&value_)) return *text;
    if (const auto* flag = std::get_if<bool>(&value_)) return *flag ? "true" : "false";
    if (const auto* negative = std::get_if<std::int64_t>(&value_)) return fmt::format("{}", *negative);
    return fmt::format("{}", std::get<std::uint64_t>(value_));
}

// googletest finds this overload by argument-dependent lookup and uses it to print a FieldValue's
// kind before its text.
void PrintTo(const FieldValue& value, std::ostream* out) {
    switch (value.kind()) {
        case FieldValue::Kind::Text: *out << "text \"" << value.to_string() << '"'; break;
        case FieldValue::Kind::Integer: *out << "integer " << value.to_string(); break;
        case FieldValue::Kind::Boolean: *out << "boolean " << value.to_string(); break;
    }
}

bool Sink::enabled(Level, std::string_view) const { return true; }

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_sink_mutex);
    // Cleared at once on removal, so thread_sink returns null without locking even before the
    // counter moves.
    g_has_sink.store(sink != nullptr, std::memory_order_release);
    auto previous = std::exchange(g_sink, std::move(sink));
    // Incremented after the swap, still under the lock, so a thread that sees the new count reads
    // the new sink.
    g_sink_generation.fetch_add(1, std::memory_order_release);
    return previous;
}

std::shared_ptr<Sink> current_sink() {
    if (!g_has_sink.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

bool enabled(Level level, std::string_view target) {
    Sink* sink = thread_sink();
    return sink != nullptr && sink->enabled(level, target);
}

namespace {

// The C1 controls in UTF-8: 0xC2 followed by 0x80 to 0x9F.
bool is_c1_at(std::string_view text, std::size_t i) {
    // Checks i + 1 against the size first, so a lone 0xC2 at the end is not taken for a C1 control
    // and passes through unchanged.
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool is_control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

bool holds_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_control_byte(static_cast<unsigned char>(text[i])) || is_c1_at(text, i)) return true;
    }
    return false;
}

void make_printable(std::string& text) {
    // Scans before rebuilding, so a text with no control is left as it is and no new string is
    // made.
    if (holds_control(text)) text = printable(text);
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (is_c1_at(text, i)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
            continue;
        }
        if (!is_control_byte(byte)) {
            out += text[i];
            continue;
        }
        switch (byte) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: out += fmt::format("\\u{{{:x}}}", byte); break;
        }
    }
    return out;
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    Sink* sink = thread_sink();
    // Checked again because emit is also called directly, not only through log(). A record that no
    // sink wants is never escaped or built.
    if (sink == nullptr || !sink->enabled(level, target)) return;
    make_printable(message);
    for (Field& field : fields) {
        // Only Text values can hold controls; integers and booleans pass through unchanged.
        if (const std::string* text = field.value.text(); text != nullptr && holds_control(*text)) {
            field.value = FieldValue(printable(*text));
        }
    }
    sink->write(Record{level, std::string(target), std::move(message), std::move(fields)});
}

void CapturingSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so a test can read while other threads still write.
    return records_;
}

std::vector<Record> CapturingSink::records_for(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& record : records_) {
        if (record.target == target) out.push_back(record);
    }
    return out;
}

std::vector<std::string> CapturingSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_) out.push_back(record.message);
    return out;
}

void CapturingSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace qv::log
