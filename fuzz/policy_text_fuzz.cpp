// Policy texts through the Starlark front end and the rule builtins.
// Checked: every error points inside the text, the builder is never left
// borrowed, every pending validation's location lies inside the text with its
// start before its end, and every rule recorded matches its own pattern.

#include <string>

#include "execpolicy/parser.hpp"
#include "fuzz_check.hpp"
#include "starlark/syntax.hpp"

namespace {

bool position_in(const qv::execpolicy::TextPosition& p, std::uint64_t lines) {
    return p.line >= 1 && p.line <= lines && p.column >= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv;
    const std::string source(fuzz::as_text(data, size));
    auto module = starlark::parse_module("policy.star", source);
    auto check_error = [&](const starlark::StarlarkError& error) {
        if (!error.span()) return;
        fuzz::check(error.span()->span.begin <= error.span()->span.end, "error span is ordered", error.display());
        fuzz::check(error.span()->span.end <= source.size() + 1, "error span lies inside the text", error.display());
    };
    if (!module) {
        check_error(module.error());
        return 0;
    }
    execpolicy::PolicyBuilderCell cell;
    starlark::Evaluator eval(execpolicy::policy_builtins());
    eval.set_extra(cell);
    if (auto result = starlark::eval_module(*module, eval); !result) check_error(result.error());
    fuzz::check(!cell.is_borrowed(), "the builder is released after the evaluation");

    std::uint64_t lines = 1;
    for (char c : source) lines += c == '\n';
    const execpolicy::PolicyBuilder& builder = cell.builder();
    for (const auto& pending : builder.pending_example_validations) {
        fuzz::check(!pending.rules.empty(), "a validation lists its rules");
        fuzz::check(pending.location.has_value(), "a call from text has a location");
        const auto& range = pending.location->range;
        fuzz::check(position_in(range.start, lines) && position_in(range.end, lines), "location inside the text");
        fuzz::check(range.start.line < range.end.line ||
                        (range.start.line == range.end.line && range.start.column < range.end.column),
                    "location starts before it ends");
    }
    for (const auto& [program, rules] : builder.rules_by_program) {
        for (const auto& rule : rules) {
            const auto* prefix = std::any_cast<const execpolicy::PrefixRule*>(rule->as_any());
            std::vector<std::string> command{*prefix->pattern.first};
            for (const auto& token : *prefix->pattern.rest) {
                if (const auto* single = std::get_if<execpolicy::PatternToken::Single>(&token.value)) {
                    command.push_back(single->text);
                } else {
                    command.push_back(std::get<execpolicy::PatternToken::Alts>(token.value).texts.back());
                }
            }
            fuzz::check(rule->program() == program, "a rule is listed under its program", program);
            fuzz::check(rule->matches(command).has_value(), "a rule matches its own pattern", program);
        }
    }
    return 0;
}
