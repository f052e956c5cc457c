/*
 * Keeps two process-wide tables behind one mutex. The first holds named static value
 * registrations, and a repeated name aborts the process; the second is a set of static strings.
 * Lookups scan linearly and return copies, so callers never hold references into the vectors.
 */
#include "starlark/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qv::starlark {

namespace {

// Function-local statics: the registries must exist before the first static
// initialiser of any other translation unit uses them.
struct Registries {
    std::mutex mutex;
    std::vector<StaticValueRegistration> values;
    std::vector<std::string_view> strings;
};

Registries& registries() {
    static Registries instance;
    return instance;
}

}  // namespace

// A duplicate is reported on stderr and the process aborts, so find_static_value can stop at its
// first match.
void register_static_value(const StaticValueRegistration& registration) {
    Registries& r = registries();
    std::lock_guard lock(r.mutex);
    for (const auto& existing : r.values) {
        if (existing.name == registration.name) {
            std::fprintf(stderr, "static value `%.*s` registered twice\n", static_cast<int>(registration.name.size()),
                         registration.name.data());
            std::abort();
        }
    }
    r.values.push_back(registration);
}

std::optional<StaticValueRegistration> find_static_value(std::string_view name) {
    Registries& r = registries();
    std::lock_guard lock(r.mutex);
    for (const auto& registration : r.values) {
        if (registration.name == name) return registration;
    }
    return std::nullopt;
}

// Returns a snapshot; later registrations do not show up in it.
std::vector<StaticValueRegistration> static_values() {
    Registries& r = registries();
    std::lock_guard lock(r.mutex);
    return r.values;
}

// Only the view is stored, so the characters it refers to must outlive every later lookup.
// Registering equal text twice keeps one entry.
void register_static_string(std::string_view text) {
    Registries& r = registries();
    std::lock_guard lock(r.mutex);
    if (std::find(r.strings.begin(), r.strings.end(), text) == r.strings.end()) r.strings.push_back(text);
}

bool is_static_string(std::string_view text) {
    Registries& r = registries();
    std::lock_guard lock(r.mutex);
    return std::find(r.strings.begin(), r.strings.end(), text) != r.strings.end();
}

}  // namespace qv::starlark
