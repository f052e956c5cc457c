/*
 * Holds one evaluation's state: module variables, a shared Globals table consulted after them, a
 * running work counter and the stack of native calls in progress. charge adds to the counter and
 * fails once the total would pass MAX_EVAL_WEIGHT, pinning it at the maximum; call checks the
 * callee, charges its arguments' weight and runs the native function inside a pushed frame.
 */
#include "starlark/evaluator.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qv::starlark {

Evaluator::Evaluator(std::shared_ptr<const Globals> globals) : globals_(std::move(globals)) {}

const Value* Evaluator::module_variable(std::string_view name) const {
    const auto found = module_.find(name);
    return found == module_.end() ? nullptr : &found->second;
}

void Evaluator::set_module_variable(std::string name, Value value) {
    // Reassigning a name replaces its value.
    module_.insert_or_assign(std::move(name), std::move(value));
}

Result<void> Evaluator::charge(std::uint64_t weight) {
    // Written as a subtraction so weight + charged_ cannot wrap; charged_ never exceeds
    // MAX_EVAL_WEIGHT.
    if (weight > MAX_EVAL_WEIGHT - charged_) {
        charged_ = MAX_EVAL_WEIGHT;
        return std::unexpected(StarlarkError(
            StarlarkError::Kind::Limit,
            fmt::format("evaluation exceeds its budget of {} values built or passed to calls", MAX_EVAL_WEIGHT)));
    }
    charged_ += weight;
    return {};
}

const Value* Evaluator::lookup(std::string_view name) const {
    // Module variables shadow globals of the same name.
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
    // Capped so that the sum cannot wrap; anything above the budget fails.
    constexpr std::uint64_t cap = MAX_EVAL_WEIGHT + 1;
    std::uint64_t weight = 1;
    // Each weight is clamped to MAX_EVAL_WEIGHT + 1 before adding and the sum clamped again, so
    // any total over the budget fails the charge instead of wrapping to a small number.
    for (const Value& value : args.positional) weight = std::min(weight + std::min(value.weight(), cap), cap);
    for (const auto& [name, value] : args.named) weight = std::min(weight + std::min(value.weight(), cap), cap);
    if (auto charged = charge(weight); !charged) return located(std::move(charged.error()));
    // The frame is popped whether the function succeeds or fails.
    call_stack_.push_back(Frame{function->name(), span});
    auto result = function->call(*this, std::move(args));
    call_stack_.pop_back();
    if (!result) return located(std::move(result.error()));
    return result;
}

}  // namespace qv::starlark
