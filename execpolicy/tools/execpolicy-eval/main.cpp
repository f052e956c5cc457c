// execpolicy-eval [--] FILE: evaluates one policy text with a fresh builder and
// prints what it declared, or the error, as one JSON object.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json_text.hpp"
#include "execpolicy/parser.hpp"
#include "starlark/registry.hpp"
#include "starlark/syntax.hpp"

namespace {

using qv::execpolicy::Decision;
using qv::execpolicy::PatternToken;
using qv::execpolicy::PolicyBuilder;
using qv::execpolicy::PrefixRule;

std::string_view decision_word(Decision decision) {
    switch (decision) {
        case Decision::Allow: return "allow";
        case Decision::Prompt: return "prompt";
        case Decision::Forbidden: return "forbidden";
    }
    return "allow";
}

// JSON text written straight to standard output, in blocks: what a policy
// declares can be far larger than a document tree of it should be.
class JsonWriter {
public:
    JsonWriter() { buffer_.reserve(BLOCK * 2); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    JsonWriter& raw(std::string_view text) {
        buffer_ += text;
        if (buffer_.size() >= BLOCK) flush();
        return *this;
    }
    JsonWriter& text(std::string_view text) { return raw(qv::json_text::quote(text)); }
    JsonWriter& optional_text(const std::optional<std::string>& text) {
        return text ? this->text(*text) : raw("null");
    }
    JsonWriter& number(std::uint64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    // `open`, then `write(item)` for each item with commas between, then `close`.
    template <class Items, class Write>
    JsonWriter& each(char open, const Items& items, Write write, char close) {
        buffer_ += open;
        bool first = true;
        for (const auto& item : items) {
            if (!first) buffer_ += ',';
            first = false;
            write(item);
        }
        buffer_ += close;
        return *this;
    }
    JsonWriter& strings(const std::vector<std::string>& texts) {
        return each('[', texts, [this](const std::string& t) { text(t); }, ']');
    }

    // Whether everything reached standard output.
    bool finish() {
        flush();
        return std::fflush(stdout) == 0 && !failed_;
    }

private:
    static constexpr std::size_t BLOCK = 1 << 16;

    void flush() {
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) != buffer_.size()) failed_ = true;
        buffer_.clear();
    }

    std::string buffer_;
    bool failed_ = false;
};

// The entries of a map in key order, without copying them.
template <class Map>
std::vector<const typename Map::value_type*> sorted_by_key(const Map& map) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return entries;
}

const PrefixRule& prefix_rule_of(const qv::execpolicy::RuleRef& rule) {
    return *std::any_cast<const PrefixRule*>(rule->as_any());
}

// Records that many others share, numbered by identity in the order first
// met, so that each is written once and named by its index elsewhere.
template <class T>
class Numbering {
public:
    void add(const T* item) {
        if (index_.emplace(item, order_.size()).second) order_.push_back(item);
    }
    std::size_t index_of(const T* item) const { return index_.at(item); }
    const std::vector<const T*>& items() const { return order_; }

private:
    std::unordered_map<const T*, std::size_t> index_;
    std::vector<const T*> order_;
};

// What the builder's records share, each written once in a list of its own
// and named by its index: the rest of the rules of one prefix_rule call
// ("rests"), an example text given to many calls ("examples") and the file
// that every location names ("paths"). Written out where they are used, k
// alternatives sharing a rest of n texts would be k * n texts from a file
// that declares k + n, and a file of many calls would repeat its path in
// each.
class Shared {
public:
    explicit Shared(const PolicyBuilder& builder) {
        // Call order first, so that the indices follow the file.
        for (const auto& validation : builder.pending_example_validations) {
            for (const auto& rule : validation.rules) add_rest(rule);
            for (const auto& example : validation.match_examples) examples_.add(example.get());
            for (const auto& example : validation.not_match_examples) examples_.add(example.get());
            if (validation.location) paths_.add(&validation.location->path.str());
        }
        for (const auto& [program, rules] : builder.rules_by_program) {
            for (const auto& rule : rules) add_rest(rule);
        }
    }

    std::size_t rest_of(const PrefixRule& rule) const { return rests_.index_of(rule.pattern.rest.get()); }
    std::size_t example(const qv::execpolicy::Example& example) const { return examples_.index_of(example.get()); }
    std::size_t path(const qv::execpolicy::ErrorLocation& location) const {
        return paths_.index_of(&location.path.str());
    }

    void write(JsonWriter& out) const {
        out.raw(R"(,"rests":)");
        out.each('[', rests_.items(), [&](const std::vector<PatternToken>* rest) {
            out.each('[', *rest, [&](const PatternToken& token) {
                if (const auto* single = std::get_if<PatternToken::Single>(&token.value)) {
                    out.raw(R"({"Single":)").text(single->text).raw("}");
                } else {
                    out.raw(R"({"Alts":)").strings(std::get<PatternToken::Alts>(token.value).texts).raw("}");
                }
            }, ']');
        }, ']');
        out.raw(R"(,"examples":)");
        out.each('[', examples_.items(), [&](const std::vector<std::string>* words) { out.strings(*words); }, ']');
        out.raw(R"(,"paths":)");
        out.each('[', paths_.items(), [&](const std::string* path) { out.text(*path); }, ']');
    }

private:
    void add_rest(const qv::execpolicy::RuleRef& rule) { rests_.add(prefix_rule_of(rule).pattern.rest.get()); }

    Numbering<std::vector<PatternToken>> rests_;
    Numbering<std::vector<std::string>> examples_;
    Numbering<std::string> paths_;
};

void write_rule(JsonWriter& out, const Shared& shared, const qv::execpolicy::RuleRef& rule) {
    const PrefixRule& prefix = prefix_rule_of(rule);
    out.raw(R"({"pattern":{"first":)").text(*prefix.pattern.first);
    out.raw(R"(,"rest":)").number(shared.rest_of(prefix));
    out.raw(R"(},"decision":)").text(decision_word(prefix.decision));
    out.raw(R"(,"justification":)").optional_text(prefix.justification).raw("}");
}

void write_position(JsonWriter& out, const qv::execpolicy::TextPosition& position) {
    out.raw(R"({"line":)").number(position.line).raw(R"(,"column":)").number(position.column).raw("}");
}

void write_builder(JsonWriter& out, const PolicyBuilder& builder) {
    const Shared shared(builder);
    const auto write_rules = [&](const std::vector<qv::execpolicy::RuleRef>& rules) {
        out.each('[', rules, [&](const qv::execpolicy::RuleRef& rule) { write_rule(out, shared, rule); }, ']');
    };
    out.raw(R"({"ok":true,"rules_by_program":)");
    out.each('{', sorted_by_key(builder.rules_by_program), [&](const auto* entry) {
        out.text(entry->first).raw(":");
        write_rules(entry->second);
    }, '}');
    out.raw(R"(,"network_rules":)");
    out.each('[', builder.network_rules, [&](const qv::execpolicy::NetworkRule& rule) {
        out.raw(R"({"host":)").text(rule.host);
        out.raw(R"(,"protocol":)").text(qv::execpolicy::network_rule_protocol_name(rule.protocol));
        out.raw(R"(,"decision":)").text(decision_word(rule.decision));
        out.raw(R"(,"justification":)").optional_text(rule.justification).raw("}");
    }, ']');
    out.raw(R"(,"host_executables":)");
    out.each('{', sorted_by_key(builder.host_executables_by_name), [&](const auto* entry) {
        out.text(entry->first).raw(":");
        out.each('[', *entry->second, [&](const qv::AbsolutePathBuf& path) { out.text(path.as_bytes()); }, ']');
    }, '}');
    out.raw(R"(,"pending_example_validations":)");
    out.each('[', builder.pending_example_validations, [&](const qv::execpolicy::PendingExampleValidation& validation) {
        out.raw(R"({"rules":)");
        write_rules(validation.rules);
        const auto write_examples = [&](const std::vector<qv::execpolicy::Example>& examples) {
            out.each('[', examples, [&](const qv::execpolicy::Example& example) { out.number(shared.example(example)); }, ']');
        };
        out.raw(R"(,"match_examples":)");
        write_examples(validation.match_examples);
        out.raw(R"(,"not_match_examples":)");
        write_examples(validation.not_match_examples);
        out.raw(R"(,"location":)");
        if (const auto& location = validation.location) {
            out.raw(R"({"path":)").number(shared.path(*location)).raw(R"(,"range":{"start":)");
            write_position(out, location->range.start);
            out.raw(R"(,"end":)");
            write_position(out, location->range.end);
            out.raw("}}");
        } else {
            out.raw("null");
        }
        out.raw("}");
    }, ']');
    shared.write(out);
    out.raw("}\n");
}

int fail(const std::string& text) {
    JsonWriter out;
    out.raw(R"({"ok":false,"error":)").text(text).raw("}\n");
    (void)out.finish();
    return 1;
}

constexpr const char* USAGE = "usage: execpolicy-eval [--] FILE\n";

// What was wrong with the command line, on a line of its own, then the usage.
int usage_error(std::string_view fault) {
    std::fprintf(stderr, "execpolicy-eval: %.*s\n%s", static_cast<int>(fault.size()), fault.data(), USAGE);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(USAGE, stdout);
        std::fputs("\n"
                   "Evaluates the policy file FILE with the builtins prefix_rule, network_rule and\n"
                   "host_executable and prints what it declared as one line of JSON\n"
                   "({\"ok\":true,...}, exit status 0), or its error ({\"ok\":false,\"error\":...},\n"
                   "exit status 1). An argument that begins with - is an option: -- ends the\n"
                   "options, so that FILE may begin with -. A wrong command line (an unknown\n"
                   "option, --help with anything else, no FILE or more than one) is named on\n"
                   "standard error before the usage line, and the exit status is 2.\n",
                   stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::vector<std::string> files;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (options && argument == "--") {
            options = false;
        } else if (options && argument.size() > 1 && argument.front() == '-') {
            // A lone - is a file name; --help is an option only on its own.
            if (argument == "--help") return usage_error("--help takes no other argument");
            return usage_error(fmt::format("unknown option {}", argument));
        } else {
            files.emplace_back(argument);
        }
    }
    if (files.empty()) return usage_error("no FILE given");
    if (files.size() > 1) return usage_error("more than one FILE given");
    const std::string path = files[0];
    // A reader that closes the pipe early makes the next write fail, and the
    // tool ends with status 1 as for any output it cannot write, instead of
    // being killed by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(path.c_str(), "rbe"), &std::fclose);
    const auto unreadable = [&] { return fail(fmt::format("cannot read {}: {}", path, qv::os_error_text(errno))); };
    if (!in) return unreadable();
    // One byte more than the front end accepts is enough for it to refuse.
    // The rest is never read: a pipe or a device may not end. Only a file
    // whose size is known is refused with that size.
    std::string source(qv::starlark::MAX_SOURCE_BYTES + 1, '\0');
    source.resize(std::fread(source.data(), 1, source.size(), in.get()));
    if (std::ferror(in.get())) return unreadable();
    if (source.size() > qv::starlark::MAX_SOURCE_BYTES) {
        struct stat status {};
        const bool sized = ::fstat(::fileno(in.get()), &status) == 0 && S_ISREG(status.st_mode) &&
                           static_cast<std::uintmax_t>(status.st_size) >= source.size();
        auto refusal = sized ? qv::starlark::source_too_long(path, static_cast<std::uintmax_t>(status.st_size))
                             : qv::starlark::source_too_long(path);
        return fail(qv::execpolicy::Error(qv::execpolicy::Error::Starlark{std::move(refusal)}).display());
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
    JsonWriter out;
    write_builder(out, cell.builder());
    return out.finish() ? 0 : 1;
}
