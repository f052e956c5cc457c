#pragma once
// Evaluating policy texts in tests, and a plain-text picture of a builder to
// compare before and after a call.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "execpolicy/parser.hpp"
#include "starlark/syntax.hpp"

namespace qv::execpolicy::testing {

struct Evaluation {
    std::unique_ptr<PolicyBuilderCell> cell = std::make_unique<PolicyBuilderCell>();
    std::optional<starlark::StarlarkError> error;

    const PolicyBuilder& builder() const { return cell->builder(); }
    // The error message as the interpreter reports it (no position), or "".
    std::string message() const { return error ? error->message() : std::string(); }
};

// Evaluates `source` (named policy.star) into `evaluation`'s builder.
inline void evaluate_into(Evaluation& evaluation, std::string_view source) {
    auto module = starlark::parse_module("policy.star", std::string(source));
    if (!module) {
        evaluation.error = module.error();
        return;
    }
    starlark::Evaluator eval(policy_builtins());
    eval.set_extra(*evaluation.cell);
    if (auto result = starlark::eval_module(*module, eval); !result) evaluation.error = result.error();
}

inline Evaluation evaluate(std::string_view source) {
    Evaluation evaluation;
    evaluate_into(evaluation, source);
    return evaluation;
}

// Everything a builder holds, with maps in key order.
inline std::string snapshot(const PolicyBuilder& builder) {
    std::string out;
    for (const auto& [program, rules] : std::map(builder.rules_by_program.begin(), builder.rules_by_program.end())) {
        out += program + ":";
        for (const auto& rule : rules) out += " " + rule->debug();
        out += "\n";
    }
    for (const auto& rule : builder.network_rules) {
        out += fmt::format("network {} {} {} {}\n", rule.host, network_rule_protocol_name(rule.protocol),
                           decision_debug_name(rule.decision), rule.justification.value_or("-"));
    }
    for (const auto& [name, paths] :
         std::map(builder.host_executables_by_name.begin(), builder.host_executables_by_name.end())) {
        out += "executable " + name + ":";
        for (const auto& path : *paths) out += " " + path.as_path();
        out += "\n";
    }
    out += fmt::format("pending {}\n", builder.pending_example_validations.size());
    return out;
}

}  // namespace qv::execpolicy::testing
