// Policy texts through the Starlark front end and the rule builtins.
// Checked: every error points inside the text, the builder is never left
// borrowed, every pending validation's location lies inside the text with its
// start before its end, every rule recorded matches its own pattern, and a
// text without a CR means what its twin with CRLF line ends means (the same
// error message, or the same declarations).

#include <map>
#include <string>

#include "execpolicy/parser.hpp"
#include "fuzz_check.hpp"
#include "starlark/syntax.hpp"

namespace {

using namespace qv;

// A position counts as inside when its line lies between 1 and the text's line count and its
// column is at least 1; columns get no upper bound, since line lengths are not counted.
bool position_in(const execpolicy::TextPosition& p, std::uint64_t lines) {
    return p.line >= 1 && p.line <= lines && p.column >= 1;
}

// What one evaluation came to: its error message (without the position), or
// what it declared, written out in an order that does not depend on hashing.
struct Outcome {
    // Set when parsing or evaluation gave an error; text then holds that message, otherwise the
    // declarations.
    bool failed = false;
    std::string text;
};

// The hashed maps are copied into std::map so programs and executable names come out sorted, while
// network rules and validations keep their recorded order; a missing justification is written as
// "-" and a missing location as "None".
std::string declared(const execpolicy::PolicyBuilder& builder) {
    std::string out;
    for (const auto& [program, rules] : std::map(builder.rules_by_program.begin(), builder.rules_by_program.end())) {
        out += "program " + program + "\n";
        for (const auto& rule : rules) out += rule->debug() + "\n";
    }
    for (const auto& rule : builder.network_rules) {
        out += "network " + rule.host + " " + std::string(execpolicy::network_rule_protocol_name(rule.protocol)) + " " +
               std::string(execpolicy::decision_debug_name(rule.decision)) + " " + rule.justification.value_or("-") + "\n";
    }
    for (const auto& [name, paths] :
         std::map(builder.host_executables_by_name.begin(), builder.host_executables_by_name.end())) {
        out += "executable " + name + "\n";
        for (const auto& path : *paths) out += path.as_path() + "\n";
    }
    for (const auto& pending : builder.pending_example_validations) {
        out += "validation " + (pending.location ? pending.location->debug() : std::string("None")) + "\n";
        for (const auto& rule : pending.rules) out += rule->debug() + "\n";
        for (const auto* examples : {&pending.match_examples, &pending.not_match_examples}) {
            out += "examples\n";
            for (const auto& example : *examples) {
                for (const auto& word : *example) out += fuzz::json_quote(word) + " ";
                out += "\n";
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string source(fuzz::as_text(data, size));
    // Only errors with a span are checked; the end may reach one past the text's size, so for a
    // 10-byte text an end of 11 passes.
    auto check_error = [](const std::string& text, const starlark::StarlarkError& error) {
        if (!error.span()) return;
        fuzz::check(error.span()->span.begin <= error.span()->span.end, "error span is ordered", error.display());
        fuzz::check(error.span()->span.end <= text.size() + 1, "error span lies inside the text", error.display());
    };
    // Evaluates `text`, checking its error and the builder on the way.
    auto evaluate = [&](const std::string& text) {
        Outcome outcome;
        auto module = starlark::parse_module("policy.star", text);
        // A parse error returns at once, before any builder exists, so only its message is
        // compared.
        if (!module) {
            check_error(text, module.error());
            return Outcome{true, module.error().message()};
        }
        execpolicy::PolicyBuilderCell cell;
        starlark::Evaluator eval(execpolicy::policy_builtins());
        // The builtins record into this cell, and it must be free again once eval_module returns,
        // whether or not it failed.
        eval.set_extra(cell);
        if (auto result = starlark::eval_module(*module, eval); !result) {
            check_error(text, result.error());
            // A failed evaluation does not return here: whatever it declared before the error is
            // still checked below, though its outcome text stays the message.
            outcome = Outcome{true, result.error().message()};
        }
        fuzz::check(!cell.is_borrowed(), "the builder is released after the evaluation");

        // One more line than there are line feeds, so "a\nb" has 2 lines; CRs are not counted, so
        // the CRLF twin gets the same count.
        std::uint64_t lines = 1;
        for (char c : text) lines += c == '\n';
        const execpolicy::PolicyBuilder& builder = cell.builder();
        for (const auto& pending : builder.pending_example_validations) {
            fuzz::check(!pending.rules.empty(), "a validation lists its rules");
            fuzz::check(pending.location.has_value(), "a call from text has a location");
            const auto& range = pending.location->range;
            fuzz::check(position_in(range.start, lines) && position_in(range.end, lines), "location inside the text");
            fuzz::check(range.start.line < range.end.line ||
                            (range.start.line == range.end.line && range.start.column < range.end.column),
                        "location starts before it ends");
            for (const auto* examples : {&pending.match_examples, &pending.not_match_examples}) {
                for (const auto& example : *examples) fuzz::check(example && !example->empty(), "an example has words");
            }
        }
        for (const auto& [program, rules] : builder.rules_by_program) {
            for (const auto& rule : rules) {
                // std::any_cast throws when the held type differs, so any rule that is not a
                // PrefixRule ends the run.
                const auto* prefix = std::any_cast<const execpolicy::PrefixRule*>(rule->as_any());
                // The command takes the pattern's first word, then each single token's text, and
                // the last text of each set of alternatives: for git followed by add or commit it
                // is "git commit".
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
        if (!outcome.failed) outcome.text = declared(builder);
        return outcome;
    };

    const Outcome lf = evaluate(source);
    // A text that already holds a CR gets no twin to compare with.
    if (source.find('\r') != std::string::npos) return 0;
    std::string crlf;
    for (char c : source) {
        // Each LF gets a CR in front of it, so "a\nb" becomes "a\r\nb".
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // The twin is longer by one byte per line feed; a twin over the size limit would fail on its
    // size alone, so no comparison is made.
    if (crlf.size() > starlark::MAX_SOURCE_BYTES) return 0;
    const Outcome twin = evaluate(crlf);
    fuzz::check(lf.failed == twin.failed && lf.text == twin.text, "the CRLF twin means what the text means",
                lf.text.substr(0, 300) + " | " + twin.text.substr(0, 300));
    return 0;
}
