#pragma once
// Global builtins: collected in a GlobalsBuilder, then frozen into Globals,
// which every evaluation that uses them shares.
//
// Thread-safety: Globals is immutable once built; share it freely.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "starlark/function.hpp"
#include "starlark/value.hpp"

namespace qv::starlark {

class Globals {
public:
    // The value bound to `name`, or nullptr.
    const Value* get(std::string_view name) const;
    // Names in the order they were added.
    std::vector<std::string_view> names() const;

private:
    friend class GlobalsBuilder;
    std::vector<std::pair<std::string, Value>> entries_;
};

class GlobalsBuilder {
public:
    // Binds `name`; a later binding of the same name replaces the earlier one.
    GlobalsBuilder& set(std::string name, Value value);
    GlobalsBuilder& function(std::shared_ptr<const NativeFunction> function);

    // Freezes every value and hands the set over.
    std::shared_ptr<const Globals> build() &&;

private:
    Globals globals_;
};

}  // namespace qv::starlark
