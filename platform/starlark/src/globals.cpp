/*
 * A Globals table is a list of name-value pairs searched linearly; GlobalsBuilder fills it, a
 * repeated name replacing the earlier value in its original position, and build freezes every
 * value before sharing the table as immutable.
 */
#include "starlark/globals.hpp"

namespace qv::starlark {

const Value* Globals::get(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        // set keeps names unique, so the first match is the only one.
        if (key == name) return &value;
    }
    return nullptr;
}

std::vector<std::string_view> Globals::names() const {
    std::vector<std::string_view> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

GlobalsBuilder& GlobalsBuilder::set(std::string name, Value value) {
    for (auto& [key, existing] : globals_.entries_) {
        if (key == name) {
            existing = std::move(value);
            return *this;
        }
    }
    globals_.entries_.emplace_back(std::move(name), std::move(value));
    return *this;
}

GlobalsBuilder& GlobalsBuilder::function(std::shared_ptr<const NativeFunction> function) {
    // The name is copied before `function` is moved into the value.
    std::string name = function->name();
    return set(std::move(name), Value::function(std::move(function)));
}

std::shared_ptr<const Globals> GlobalsBuilder::build() && {
    // Freezing makes the shared values immutable, so evaluations sharing this table can read them
    // at once.
    for (auto& entry : globals_.entries_) entry.second.freeze();
    return std::make_shared<const Globals>(std::move(globals_));
}

}  // namespace qv::starlark
