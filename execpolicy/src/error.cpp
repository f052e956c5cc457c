/*
 * Renders policy errors in two ways: display gives the text a policy author reads, always without
 * a location, while debug gives the variant name, its fields quoted, and any location. Both
 * dispatch on the error's variant through a local visitor. The debug forms of positions, ranges
 * and locations nest into one another. Default-constructed SharedText values reuse one
 * process-wide empty string.
 */
#include "execpolicy/error.hpp"

#include "base/json_text.hpp"

namespace qv::execpolicy {

namespace {

// Every quoted text in debug output goes through the JSON-text quoting in its Debug style.
std::string quoted(std::string_view text) { return json_text::quote(text, json_text::Style::Debug); }

// ["a", "b"]: every item quoted, a backslash before `\` and `"`.
std::string quoted_list(const std::vector<std::string>& items) {
    // Items are joined by a comma and a space inside brackets, so an empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(items[i]);
    }
    return out + "]";
}

std::string location_debug(const std::optional<ErrorLocation>& location) {
    return location ? location->debug() : "None";
}

}  // namespace

SharedText::SharedText() {
    // It is built once and shared, so every default SharedText holds the same allocation and
    // shares_with is true between any two of them.
    static const auto empty = std::make_shared<const std::string>();
    text_ = empty;
}

SharedText::SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

// Nothing here checks for null; the caller must keep text_ non-null.
SharedText::SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

std::string TextPosition::debug() const { return fmt::format("TextPosition {{ line: {}, column: {} }}", line, column); }

std::string TextRange::debug() const {
    return fmt::format("TextRange {{ start: {}, end: {} }}", start.debug(), end.debug());
}

std::string ErrorLocation::debug() const {
    return fmt::format("ErrorLocation {{ path: {}, range: {} }}", quoted(path.str()), range.debug());
}

std::string Error::display() const {
    struct Visitor {
        std::string operator()(const InvalidDecision& e) const { return "invalid decision: " + e.text; }
        std::string operator()(const InvalidPattern& e) const { return "invalid pattern element: " + e.message; }
        std::string operator()(const InvalidExample& e) const { return "invalid example: " + e.message; }
        std::string operator()(const InvalidRule& e) const { return "invalid rule: " + e.message; }
        std::string operator()(const ExampleDidNotMatch& e) const {
            // The rule and example lists go through quoted_list, so each item is quoted; the
            // location is left out here.
            return fmt::format("expected every example to match at least one rule. rules: {}; unmatched examples: {}",
                               quoted_list(e.rules), quoted_list(e.examples));
        }
        std::string operator()(const ExampleDidMatch& e) const {
            // Unlike the list case, the rule and the example appear unquoted.
            return fmt::format("expected example to not match rule `{}`: {}", e.rule, e.example);
        }
        // A wrapped interpreter error shows its own display text after a fixed prefix.
        std::string operator()(const Starlark& e) const { return "starlark error: " + e.error.display(); }
    };
    return std::visit(Visitor{}, variant_);
}

std::string Error::debug() const {
    struct Visitor {
        std::string operator()(const InvalidDecision& e) const { return "InvalidDecision(" + quoted(e.text) + ")"; }
        std::string operator()(const InvalidPattern& e) const { return "InvalidPattern(" + quoted(e.message) + ")"; }
        std::string operator()(const InvalidExample& e) const { return "InvalidExample(" + quoted(e.message) + ")"; }
        std::string operator()(const InvalidRule& e) const { return "InvalidRule(" + quoted(e.message) + ")"; }
        std::string operator()(const ExampleDidNotMatch& e) const {
            return fmt::format("ExampleDidNotMatch {{ rules: {}, examples: {}, location: {} }}", quoted_list(e.rules),
                               quoted_list(e.examples), location_debug(e.location));
        }
        std::string operator()(const ExampleDidMatch& e) const {
            return fmt::format("ExampleDidMatch {{ rule: {}, example: {}, location: {} }}", quoted(e.rule),
                               quoted(e.example), location_debug(e.location));
        }
        std::string operator()(const Starlark& e) const { return "Starlark(" + quoted(e.error.display()) + ")"; }
    };
    return std::visit(Visitor{}, variant_);
}

}  // namespace qv::execpolicy
