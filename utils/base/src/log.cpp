#include "base/log.hpp"

#include <atomic>
#include <limits>
#include <ostream>

namespace qv::log {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;
// Lets the common case (no sink) skip the lock.
std::atomic<bool> g_has_sink{false};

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
    if (const auto* negative = std::get_if<std::int64_t>(&value_)) return *negative;
    if (const auto* number = std::get_if<std::uint64_t>(&value_)) {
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
    g_has_sink.store(sink != nullptr, std::memory_order_release);
    return std::exchange(g_sink, std::move(sink));
}

std::shared_ptr<Sink> current_sink() {
    if (!g_has_sink.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

bool enabled(Level level, std::string_view target) {
    auto sink = current_sink();
    return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    auto sink = current_sink();
    if (!sink || !sink->enabled(level, target)) return;
    sink->write(Record{level, std::string(target), std::move(message), std::move(fields)});
}

void CapturingSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
    std::lock_guard lock(mutex_);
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
