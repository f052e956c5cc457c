/*
 * Checks a call's arguments against a native function's parameter list, then hands them, one slot
 * per parameter, to its invoke_ callback. bind places positional arguments by position, then
 * keyword arguments by name, refusing extras, repeats and missing required ones, and finally
 * checks each bound value's type; signature renders the parameter list for messages.
 */
#include "starlark/function.hpp"

#include <fmt/format.h>

namespace qv::starlark {

std::string_view param_type_name(ParamType type) {
    switch (type) {
        case ParamType::Any: return "any";
        case ParamType::String: return "string";
        case ParamType::List: return "list";
    }
    // Reached only for a ParamType value outside the enumerators.
    return "any";
}

namespace {

bool accepts(ParamType type, const Value& value) {
    switch (type) {
        case ParamType::Any: return true;
        case ParamType::String: return value.kind() == Kind::String;
        case ParamType::List: return value.kind() == Kind::List;
    }
    return false;
}

}  // namespace

std::string NativeFunction::signature() const {
    std::string out = name_ + "(";
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (i > 0) out += ", ";
        // An optional parameter gets `?` after its name: a required any `a` and an optional list
        // `b` render as `f(a: any, b?: list) -> None`.
        fmt::format_to(std::back_inserter(out), "{}{}: {}", params_[i].name, params_[i].required ? "" : "?",
                       param_type_name(params_[i].type));
    }
    return out + ") -> None";
}

Result<BoundArguments> NativeFunction::bind(Arguments args) const {
    using enum StarlarkError::Kind;
    if (args.positional.size() > params_.size()) {
        return std::unexpected(StarlarkError(
            Argument, fmt::format("too many positional arguments in call to `{}` (at most {}, got {})", name_,
                                  params_.size(), args.positional.size())));
    }
    // One empty slot per parameter; a filled slot marks a parameter as given.
    BoundArguments bound(params_.size());
    for (std::size_t i = 0; i < args.positional.size(); ++i) bound[i] = std::move(args.positional[i]);
    for (auto& [name, value] : args.named) {
        std::size_t index = 0;
        while (index < params_.size() && params_[index].name != name) ++index;
        if (index == params_.size()) {
            return std::unexpected(
                StarlarkError(Argument, fmt::format("unexpected keyword argument `{}` in call to `{}`", name, name_)));
        }
        if (bound[index]) {
            return std::unexpected(StarlarkError(
                Argument, fmt::format("parameter `{}` given more than once in call to `{}`", name, name_)));
        }
        bound[index] = std::move(value);
    }
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Param& param = params_[i];
        if (!bound[i]) {
            // An absent optional parameter stays empty and is not type-checked.
            if (!param.required) continue;
            return std::unexpected(StarlarkError(
                Argument, fmt::format("missing required parameter `{}` in call to `{}`", param.name, name_)));
        }
        // Missing and mistyped parameters are reported in parameter order, the first found ending
        // the bind.
        if (!accepts(param.type, *bound[i])) {
            return std::unexpected(StarlarkError(
                Type, fmt::format("parameter `{}` of `{}` must be {}, got {}", param.name, name_,
                                  param_type_name(param.type), bound[i]->type_name())));
        }
    }
    return bound;
}

Result<Value> NativeFunction::call(Evaluator& eval, Arguments args) const {
    auto bound = bind(std::move(args));
    if (!bound) return std::unexpected(std::move(bound.error()));
    // invoke_ receives one slot per parameter, in declaration order.
    return invoke_(eval, *bound);
}

}  // namespace qv::starlark
