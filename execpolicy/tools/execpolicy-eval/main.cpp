// execpolicy-eval FILE: evaluates one policy text with a fresh builder and
// prints what it declared, or the error, as one JSON object.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "execpolicy/parser.hpp"
#include "starlark/registry.hpp"
#include "starlark/syntax.hpp"

namespace {

using qv::execpolicy::Decision;
using Json = nlohmann::ordered_json;

std::string_view decision_word(Decision decision) {
    switch (decision) {
        case Decision::Allow: return "allow";
        case Decision::Prompt: return "prompt";
        case Decision::Forbidden: return "forbidden";
    }
    return "allow";
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json rule_json(const qv::execpolicy::RuleRef& rule) {
    const auto* prefix = std::any_cast<const qv::execpolicy::PrefixRule*>(rule->as_any());
    Json rest = Json::array();
    for (const auto& token : *prefix->pattern.rest) {
        if (const auto* single = std::get_if<qv::execpolicy::PatternToken::Single>(&token.value)) {
            rest.push_back(Json{{"Single", single->text}});
        } else {
            rest.push_back(Json{{"Alts", std::get<qv::execpolicy::PatternToken::Alts>(token.value).texts}});
        }
    }
    return Json{{"pattern", Json{{"first", *prefix->pattern.first}, {"rest", rest}}},
                {"decision", decision_word(prefix->decision)},
                {"justification", optional_text(prefix->justification)}};
}

Json position_json(const qv::execpolicy::TextPosition& position) {
    return Json{{"line", position.line}, {"column", position.column}};
}

Json builder_json(const qv::execpolicy::PolicyBuilder& builder) {
    Json out{{"ok", true}};
    Json by_program = Json::object();
    for (const auto& [program, rules] : std::map(builder.rules_by_program.begin(), builder.rules_by_program.end())) {
        Json list = Json::array();
        for (const auto& rule : rules) list.push_back(rule_json(rule));
        by_program[program] = list;
    }
    out["rules_by_program"] = by_program;
    Json network = Json::array();
    for (const auto& rule : builder.network_rules) {
        network.push_back(Json{{"host", rule.host},
                               {"protocol", qv::execpolicy::network_rule_protocol_name(rule.protocol)},
                               {"decision", decision_word(rule.decision)},
                               {"justification", optional_text(rule.justification)}});
    }
    out["network_rules"] = network;
    Json executables = Json::object();
    for (const auto& [name, paths] :
         std::map(builder.host_executables_by_name.begin(), builder.host_executables_by_name.end())) {
        Json list = Json::array();
        for (const auto& path : *paths) list.push_back(path.as_path());
        executables[name] = list;
    }
    out["host_executables"] = executables;
    Json pending = Json::array();
    for (const auto& validation : builder.pending_example_validations) {
        Json rules = Json::array();
        for (const auto& rule : validation.rules) rules.push_back(rule_json(rule));
        Json location = nullptr;
        if (validation.location) {
            location = Json{{"path", validation.location->path},
                            {"range", Json{{"start", position_json(validation.location->range.start)},
                                           {"end", position_json(validation.location->range.end)}}}};
        }
        pending.push_back(Json{{"rules", rules},
                               {"match_examples", validation.match_examples},
                               {"not_match_examples", validation.not_match_examples},
                               {"location", location}});
    }
    out["pending_example_validations"] = pending;
    return out;
}

int fail(const std::string& text) {
    std::cout << Json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        // A policy file named --help is still reachable as ./--help.
        std::fputs("usage: execpolicy-eval FILE\n"
                   "\n"
                   "Evaluates the policy file FILE with the builtins prefix_rule, network_rule and\n"
                   "host_executable and prints what it declared as one line of JSON\n"
                   "({\"ok\":true,...}, exit status 0), or its error ({\"ok\":false,\"error\":...},\n"
                   "exit status 1). A wrong command line exits with status 2.\n",
                   stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: execpolicy-eval FILE\n");
        return 2;
    }
    const std::string path = argv[1];
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path);
    // One byte more than the front end accepts is enough for it to refuse;
    // the rest is only counted, so that the refusal gives the real size.
    std::string source(qv::starlark::MAX_SOURCE_BYTES + 1, '\0');
    in.read(source.data(), static_cast<std::streamsize>(source.size()));
    if (in.bad()) return fail("cannot read " + path);
    source.resize(static_cast<std::size_t>(in.gcount()));
    if (source.size() > qv::starlark::MAX_SOURCE_BYTES) {
        std::uintmax_t size = source.size();
        std::error_code error;
        if (const auto on_disk = std::filesystem::file_size(path, error); !error && on_disk > size) {
            size = on_disk;
        } else {
            in.ignore(std::numeric_limits<std::streamsize>::max());
            if (in.bad()) return fail("cannot read " + path);
            size += static_cast<std::uintmax_t>(in.gcount());
        }
        return fail(
            qv::execpolicy::Error(qv::execpolicy::Error::Starlark{qv::starlark::source_too_long(path, size)}).display());
    }

    const auto registration = qv::starlark::find_static_value(qv::execpolicy::POLICY_BUILTINS_STATICS_NAME);
    if (!registration) return fail("the policy builtins are not registered");

    auto module = qv::starlark::parse_module(path, std::move(source));
    if (!module) return fail(qv::execpolicy::Error(qv::execpolicy::Error::Starlark{module.error()}).display());
    qv::execpolicy::PolicyBuilderCell cell;
    qv::starlark::Evaluator eval(registration->get());
    eval.set_extra(cell);
    if (auto result = qv::starlark::eval_module(*module, eval); !result) {
        return fail(qv::execpolicy::Error(qv::execpolicy::Error::Starlark{result.error()}).display());
    }
    eval.clear_extra();
    std::cout << builder_json(cell.builder()).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    return 0;
}
