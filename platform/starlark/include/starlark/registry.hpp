#pragma once
// Process-wide registries filled by static initialisers before main runs:
// named sets of global builtins (each built once, on first request) and
// static strings (parameter names and the like).
//
// Thread-safety: registration and lookup take one lock; getters run outside
// it and are expected to build their value once (a function-local static).

#include <memory>
#include <optional>
#include <source_location>
#include <string_view>
#include <vector>

#include "starlark/globals.hpp"

namespace qv::starlark {

struct StaticValueRegistration {
    std::string_view name;          // e.g. "component::module::NAME"; static storage
    std::source_location location;  // where the value is defined
    const std::shared_ptr<const Globals>& (*get)();
};

// Adds a registration; a second one under the same name is a broken invariant
// and stops the process.
void register_static_value(const StaticValueRegistration& registration);
std::optional<StaticValueRegistration> find_static_value(std::string_view name);
std::vector<StaticValueRegistration> static_values();

// Adds `text` (static storage) to the static strings; repeats are kept once.
void register_static_string(std::string_view text);
bool is_static_string(std::string_view text);

// For namespace-scope objects whose constructors register.
struct RegisterStaticValue {
    RegisterStaticValue(std::string_view name, const std::shared_ptr<const Globals>& (*get)(),
                        std::source_location location = std::source_location::current()) {
        register_static_value({name, location, get});
    }
};

struct RegisterStaticString {
    explicit RegisterStaticString(std::string_view text) { register_static_string(text); }
};

}  // namespace qv::starlark
