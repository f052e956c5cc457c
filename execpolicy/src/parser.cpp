#include "execpolicy/parser.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "base/utf8.hpp"
#include "execpolicy/executable_name.hpp"
#include "execpolicy/shell_words.hpp"
#include "starlark/registry.hpp"

namespace qv::execpolicy {

namespace {

using starlark::BoundArguments;
using starlark::Evaluator;
using starlark::NativeFunction;
using starlark::Param;
using starlark::ParamType;
using starlark::Value;

[[noreturn]] void panic(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

// Parameter names, registered as static strings at load time.
constexpr std::string_view PATTERN = "pattern";
constexpr std::string_view DECISION = "decision";
constexpr std::string_view MATCH = "match";
constexpr std::string_view NOT_MATCH = "not_match";
constexpr std::string_view JUSTIFICATION = "justification";
constexpr std::string_view HOST = "host";
constexpr std::string_view PROTOCOL = "protocol";
constexpr std::string_view NAME = "name";
constexpr std::string_view PATHS = "paths";

const starlark::RegisterStaticString REGISTER_PREFIX_RULE_PARAMS[] = {
    starlark::RegisterStaticString(PATTERN), starlark::RegisterStaticString(DECISION),
    starlark::RegisterStaticString(MATCH), starlark::RegisterStaticString(NOT_MATCH),
    starlark::RegisterStaticString(JUSTIFICATION)};
const starlark::RegisterStaticString REGISTER_NETWORK_RULE_PARAMS[] = {
    starlark::RegisterStaticString(HOST), starlark::RegisterStaticString(PROTOCOL),
    starlark::RegisterStaticString(DECISION), starlark::RegisterStaticString(JUSTIFICATION)};
const starlark::RegisterStaticString REGISTER_HOST_EXECUTABLE_PARAMS[] = {starlark::RegisterStaticString(NAME),
                                                                          starlark::RegisterStaticString(PATHS)};

const starlark::RegisterStaticValue REGISTER_POLICY_BUILTINS(POLICY_BUILTINS_STATICS_NAME, policy_builtins);

// A policy error as the interpreter reports it: its display text.
starlark::StarlarkError native_error(const Error& error) {
    return starlark::StarlarkError(starlark::StarlarkError::Kind::Native, error.display());
}

const std::string* optional_string(const std::optional<Value>& value) {
    return value ? value->as_string() : nullptr;
}

// A passed justification must hold more than white space; it is kept as passed.
Result<std::optional<std::string>> parse_justification(const std::optional<Value>& value) {
    const std::string* text = optional_string(value);
    if (text == nullptr) return std::nullopt;
    if (utf8::trim(*text).empty()) return std::unexpected(Error::invalid_rule("justification cannot be empty"));
    return *text;
}

// The texts of a list of strings, or the type name of the first item that is
// not a string.
std::expected<std::vector<std::string>, std::string_view> string_items(const std::vector<Value>& items) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const Value& item : items) {
        const std::string* text = item.as_string();
        if (text == nullptr) return std::unexpected(item.type_name());
        texts.push_back(*text);
    }
    return texts;
}

Result<PatternToken> parse_pattern_token(const Value& value) {
    if (const std::string* text = value.as_string()) return PatternToken::single(*text);
    const std::vector<Value>* items = value.as_list();
    if (items == nullptr) {
        return std::unexpected(Error::invalid_pattern(
            fmt::format("pattern element must be a string or list of strings (got {})", value.type_name())));
    }
    auto strings = string_items(*items);
    if (!strings) {
        return std::unexpected(
            Error::invalid_pattern(fmt::format("pattern alternative must be a string (got {})", strings.error())));
    }
    std::vector<std::string>& texts = *strings;
    if (texts.empty()) return std::unexpected(Error::invalid_pattern("pattern alternatives cannot be empty"));
    if (texts.size() == 1) return PatternToken::single(std::move(texts[0]));
    return PatternToken::alts(std::move(texts));
}

Result<Example> parse_example(const Value& value, ExampleTexts* texts) {
    if (const std::string* text = value.as_string()) {
        if (texts != nullptr) {
            if (Example known = texts->find(*text)) return known;
        }
        auto words = split_shell_words(*text);
        if (!words) return std::unexpected(Error::invalid_example("example string has invalid shell syntax"));
        if (words->empty()) return std::unexpected(Error::invalid_example("example cannot be an empty string"));
        auto example = std::make_shared<const std::vector<std::string>>(std::move(*words));
        if (texts != nullptr) texts->add(*text, example);
        return example;
    }
    const std::vector<Value>* items = value.as_list();
    if (items == nullptr) {
        return std::unexpected(Error::invalid_example(
            fmt::format("example must be a string or list of strings (got {})", value.type_name())));
    }
    auto tokens = string_items(*items);
    if (!tokens) {
        return std::unexpected(
            Error::invalid_example(fmt::format("example tokens must be strings (got {})", tokens.error())));
    }
    if (tokens->empty()) return std::unexpected(Error::invalid_example("example cannot be an empty list"));
    return std::make_shared<const std::vector<std::string>>(std::move(*tokens));
}

// Drops every path equal to one before it, keeping first appearances in
// order. Sorted rather than hashed: no crafted list makes it slow.
void drop_repeats(std::vector<AbsolutePathBuf>& paths) {
    std::vector<std::size_t> order(paths.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable: of equal paths the first in the list comes first.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return paths[a].as_path() < paths[b].as_path(); });
    std::vector<bool> repeat(paths.size(), false);
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (paths[order[i]] == paths[order[i - 1]]) repeat[order[i]] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!repeat[i]) {
            if (kept != i) paths[kept] = std::move(paths[i]);
            ++kept;
        }
    }
    paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(kept), paths.end());
}

// The innermost call's span, counted from 1.
std::optional<ErrorLocation> call_location(const Evaluator& eval) {
    if (eval.call_stack().empty()) return std::nullopt;
    const auto& span = eval.call_stack().back().span;
    if (!span) return std::nullopt;
    const starlark::LineCol start = span->start();
    const starlark::LineCol end = span->end();
    return ErrorLocation{SharedText(span->file->shared_filename()),
                         TextRange{{start.line + 1, start.column + 1}, {end.line + 1, end.column + 1}}};
}

// The room for a program's list of rules once `size` rules fill it. Call
// after call may lengthen the lists of many programs by one each: doubled,
// each would end with room for up to twice its rules. A small list grows by
// an eighth. A large one still doubles: grown by an eighth, a list of a
// million rules is copied at every step into a slightly larger block, and
// the blocks left behind cost more memory than doubling's unused room does.
std::size_t grown_capacity(std::size_t size) {
    constexpr std::size_t SMALL_LIST = 8192;  // 128 KiB of handles
    return size < SMALL_LIST ? size + std::max<std::size_t>(1, size / 8) : size * 2;
}

// Validation first, then the builder: a failing call adds nothing.
Result<void> prefix_rule(Evaluator& eval, const BoundArguments& args) {
    Decision decision = Decision::Allow;
    if (const std::string* word = optional_string(args[1])) {
        auto parsed = parse_decision(*word);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        decision = *parsed;
    }
    auto justification = parse_justification(args[4]);
    if (!justification) return std::unexpected(std::move(justification.error()));

    std::vector<PatternToken> tokens;
    for (const Value& element : *args[0]->as_list()) {
        auto token = parse_pattern_token(element);
        if (!token) return std::unexpected(std::move(token.error()));
        tokens.push_back(std::move(*token));
    }
    if (tokens.empty()) return std::unexpected(Error::invalid_pattern("pattern cannot be empty"));

    // Texts given as examples before are not split again. The cell is only
    // looked at here; the builder is borrowed once the call has passed its
    // checks.
    PolicyBuilderCell* cell = eval.extra_as<PolicyBuilderCell>();
    ExampleTexts* texts = cell != nullptr ? &cell->example_texts() : nullptr;
    std::vector<Example> match_examples;
    std::vector<Example> not_match_examples;
    if (args[2]) {
        auto parsed = parse_examples(*args[2]->as_list(), texts);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        match_examples = std::move(*parsed);
    }
    if (args[3]) {
        auto parsed = parse_examples(*args[3]->as_list(), texts);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        not_match_examples = std::move(*parsed);
    }
    std::optional<ErrorLocation> location = call_location(eval);

    // Every rule gets its own copy of the justification: that output can be
    // far larger than the arguments the interpreter charged for the call.
    const std::size_t rule_count =
        std::holds_alternative<PatternToken::Single>(tokens[0].value)
            ? 1
            : std::get<PatternToken::Alts>(tokens[0].value).texts.size();
    const std::uint64_t per_rule = 1 + (*justification ? 1 + (*justification)->size() / 16 : 0);
    const std::uint64_t output =
        rule_count > starlark::MAX_EVAL_WEIGHT / per_rule ? starlark::MAX_EVAL_WEIGHT + 1 : rule_count * per_rule;
    if (auto charged = eval.charge(output); !charged) {
        return std::unexpected(Error(Error::Starlark{std::move(charged.error())}));
    }

    auto builder = policy_builder(eval);
    std::vector<std::string> programs;
    if (auto* single = std::get_if<PatternToken::Single>(&tokens[0].value)) {
        programs.push_back(std::move(single->text));
    } else {
        programs = std::move(std::get<PatternToken::Alts>(tokens[0].value).texts);
    }
    // Rules of a one-token pattern, the most common kind, all share one
    // empty rest rather than each call making its own.
    static const auto no_rest = std::make_shared<const std::vector<PatternToken>>();
    auto rest = tokens.size() == 1 ? no_rest
                                   : std::make_shared<const std::vector<PatternToken>>(
                                         std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
    std::vector<RuleRef> rules;
    rules.reserve(programs.size());
    for (std::string& program : programs) {
        std::vector<RuleRef>& listed = builder->rules_by_program[program];
        // The rules of one program share its text: a list of alternatives
        // passed to many calls makes many rules of few programs.
        const auto* earlier = listed.empty() ? nullptr : dynamic_cast<const PrefixRule*>(listed.front().get());
        auto first =
            earlier != nullptr ? earlier->pattern.first : std::make_shared<const std::string>(std::move(program));
        rules.push_back(
            std::make_shared<const PrefixRule>(PrefixPattern{std::move(first), rest}, decision, *justification));
        if (listed.size() == listed.capacity()) listed.reserve(grown_capacity(listed.size()));
        listed.push_back(rules.back());
    }
    builder->pending_example_validations.push_back(PendingExampleValidation{
        std::move(rules), std::move(match_examples), std::move(not_match_examples), std::move(location)});
    return {};
}

Result<void> network_rule(Evaluator& eval, const BoundArguments& args) {
    auto protocol = parse_network_rule_protocol(*args[1]->as_string());
    if (!protocol) return std::unexpected(std::move(protocol.error()));
    const std::string& word = *args[2]->as_string();
    Decision decision = Decision::Forbidden;
    if (word != "deny") {
        auto parsed = parse_decision(word);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        decision = *parsed;
    }
    auto justification = parse_justification(args[3]);
    if (!justification) return std::unexpected(std::move(justification.error()));

    auto builder = policy_builder(eval);
    auto host = normalize_network_rule_host(*args[0]->as_string());
    if (!host) return std::unexpected(std::move(host.error()));
    builder->network_rules.push_back(NetworkRule{std::move(*host), *protocol, decision, std::move(*justification)});
    return {};
}

Result<void> host_executable(Evaluator& eval, const BoundArguments& args) {
    const std::string& name = *args[0]->as_string();
    if (name.empty()) return std::unexpected(Error::invalid_rule("host_executable name cannot be empty"));
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
        return std::unexpected(
            Error::invalid_rule(fmt::format("host_executable name must be a bare executable name (got {})", name)));
    }
    std::vector<AbsolutePathBuf> paths;
    for (const Value& element : *args[1]->as_list()) {
        const std::string* text = element.as_string();
        if (text == nullptr) {
            return std::unexpected(Error::invalid_rule(
                fmt::format("host_executable paths must be strings (got {})", element.type_name())));
        }
        if (text->empty() || text->front() != '/') {
            return std::unexpected(
                Error::invalid_rule(fmt::format("host_executable paths must be absolute (got {})", *text)));
        }
        auto path = AbsolutePathBuf::try_from(*text);
        if (!path) {
            return std::unexpected(
                Error::invalid_rule(fmt::format("invalid absolute path `{}`: {}", *text, path.error().message())));
        }
        const auto key = executable_path_lookup_key(*path);
        if (!key || *key != name) {
            return std::unexpected(
                Error::invalid_rule(fmt::format("host_executable path `{}` must have basename `{}`", *text, name)));
        }
        paths.push_back(std::move(*path));
    }
    drop_repeats(paths);
    auto builder = policy_builder(eval);
    builder->host_executables_by_name[name] = std::make_shared<const std::vector<AbsolutePathBuf>>(std::move(paths));
    return {};
}

// Adapts a builtin body to the interpreter: None on success, the policy
// error's display text as a native error otherwise. An interpreter error
// (the evaluation's budget) goes back as it came.
template <Result<void> (*Body)(Evaluator&, const BoundArguments&)>
starlark::Result<Value> invoke(Evaluator& eval, const BoundArguments& args) {
    auto result = Body(eval, args);
    if (!result) {
        if (auto* own = std::get_if<Error::Starlark>(&result.error().variant())) return std::unexpected(own->error);
        return std::unexpected(native_error(result.error()));
    }
    return Value::none();
}

}  // namespace

PolicyBuilderCell::Borrow PolicyBuilderCell::borrow_mut() {
    if (borrowed_) panic("PolicyBuilder already borrowed");
    borrowed_ = true;
    return Borrow(*this);
}

PolicyBuilderCell::Borrow policy_builder(Evaluator& eval) {
    if (!eval.has_extra()) panic("policy_builder requires Evaluator.extra to be populated");
    PolicyBuilderCell* cell = eval.extra_as<PolicyBuilderCell>();
    if (cell == nullptr) panic("Evaluator.extra must contain a PolicyBuilder");
    return cell->borrow_mut();
}

Example ExampleTexts::find(std::string_view text) const {
    const auto found = words_.find(text);
    return found == words_.end() ? nullptr : found->second;
}

void ExampleTexts::add(std::string_view text, Example words) { words_.emplace(text, std::move(words)); }

Result<std::vector<Example>> parse_examples(const std::vector<Value>& values, ExampleTexts* texts) {
    std::vector<Example> examples;
    examples.reserve(values.size());
    for (const Value& value : values) {
        auto example = parse_example(value, texts);
        if (!example) return std::unexpected(std::move(example.error()));
        examples.push_back(std::move(*example));
    }
    return examples;
}

const std::shared_ptr<const starlark::Globals>& policy_builtins() {
    static const std::shared_ptr<const starlark::Globals> statics = [] {
        starlark::GlobalsBuilder builder;
        builder.function(std::make_shared<const NativeFunction>(
            "prefix_rule",
            std::vector<Param>{{PATTERN, ParamType::List, true},
                               {DECISION, ParamType::String, false},
                               {MATCH, ParamType::List, false},
                               {NOT_MATCH, ParamType::List, false},
                               {JUSTIFICATION, ParamType::String, false}},
            invoke<prefix_rule>));
        builder.function(std::make_shared<const NativeFunction>(
            "network_rule",
            std::vector<Param>{{HOST, ParamType::String, true},
                               {PROTOCOL, ParamType::String, true},
                               {DECISION, ParamType::String, true},
                               {JUSTIFICATION, ParamType::String, false}},
            invoke<network_rule>));
        builder.function(std::make_shared<const NativeFunction>(
            "host_executable", std::vector<Param>{{NAME, ParamType::String, true}, {PATHS, ParamType::List, true}},
            invoke<host_executable>));
        return std::move(builder).build();
    }();
    return statics;
}

}  // namespace qv::execpolicy
