#include "starlark/evaluator.hpp"

#include <fmt/format.h>

namespace qv::starlark {

Evaluator::Evaluator(std::shared_ptr<const Globals> globals) : globals_(std::move(globals)) {}

const Value* Evaluator::module_variable(std::string_view name) const {
    for (const auto& [key, value] : module_) {
        if (key == name) return &value;
    }
    return nullptr;
}

void Evaluator::set_module_variable(std::string name, Value value) {
    for (auto& [key, existing] : module_) {
        if (key == name) {
            existing = std::move(value);
            return;
        }
    }
    module_.emplace_back(std::move(name), std::move(value));
}

const Value* Evaluator::lookup(std::string_view name) const {
    if (const Value* value = module_variable(name)) return value;
    return globals_->get(name);
}

Result<Value> Evaluator::call(const Value& callee, Arguments args, std::optional<FileSpan> span) {
    auto located = [&](StarlarkError error) {
        return std::unexpected(span ? std::move(error).located(*span) : std::move(error));
    };
    const NativeFunction* function = callee.as_function();
    if (function == nullptr) {
        return located(
            StarlarkError(StarlarkError::Kind::Type, fmt::format("value of type `{}` is not callable", callee.type_name())));
    }
    if (call_stack_.size() >= MAX_CALL_DEPTH) {
        return located(StarlarkError(StarlarkError::Kind::Limit, "calls nested too deeply"));
    }
    call_stack_.push_back(Frame{function->name(), span});
    auto result = function->call(*this, std::move(args));
    call_stack_.pop_back();
    if (!result) return located(std::move(result.error()));
    return result;
}

}  // namespace qv::starlark
