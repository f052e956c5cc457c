#pragma once
// The one error type of the command-rule builtins. Its display text is what a
// policy author reads; two kinds carry the location of the offending call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "starlark/error.hpp"

namespace qv::execpolicy {

struct TextPosition {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    bool operator==(const TextPosition&) const = default;
    std::string debug() const;
};

struct TextRange {
    TextPosition start;
    TextPosition end;
    bool operator==(const TextRange&) const = default;
    std::string debug() const;
};

// An immutable text whose copies share one allocation. Compared by content.
class SharedText {
public:
    SharedText();  // empty
    SharedText(std::string text);
    SharedText(const char* text) : SharedText(std::string(text)) {}
    // Shares `text`, which must not be null.
    explicit SharedText(std::shared_ptr<const std::string> text);

    const std::string& str() const { return *text_; }
    // Whether the two hold the one allocation, not only equal texts.
    bool shares_with(const SharedText& other) const { return text_ == other.text_; }

    bool operator==(const SharedText& other) const { return shares_with(other) || str() == other.str(); }

private:
    std::shared_ptr<const std::string> text_;  // never null
};

struct ErrorLocation {
    // File name of the policy source; every location in one file shares it,
    // so a file of many calls does not hold a copy of its name per call.
    SharedText path;
    TextRange range;
    bool operator==(const ErrorLocation&) const = default;
    std::string debug() const;
};

class Error {
public:
    struct InvalidDecision {
        std::string text;  // the decision word as passed
    };
    struct InvalidPattern {
        std::string message;
    };
    struct InvalidExample {
        std::string message;
    };
    struct InvalidRule {
        std::string message;
    };
    struct ExampleDidNotMatch {
        std::vector<std::string> rules;
        std::vector<std::string> examples;
        std::optional<ErrorLocation> location;
    };
    struct ExampleDidMatch {
        std::string rule;
        std::string example;
        std::optional<ErrorLocation> location;
    };
    struct Starlark {
        starlark::StarlarkError error;
    };
    using Variant =
        std::variant<InvalidDecision, InvalidPattern, InvalidExample, InvalidRule, ExampleDidNotMatch, ExampleDidMatch, Starlark>;

    Error(Variant variant) : variant_(std::move(variant)) {}

    static Error invalid_decision(std::string text) { return Error(InvalidDecision{std::move(text)}); }
    static Error invalid_pattern(std::string message) { return Error(InvalidPattern{std::move(message)}); }
    static Error invalid_example(std::string message) { return Error(InvalidExample{std::move(message)}); }
    static Error invalid_rule(std::string message) { return Error(InvalidRule{std::move(message)}); }

    const Variant& variant() const { return variant_; }

    // The text a policy author reads; never includes the location.
    std::string display() const;
    // Variant name and fields, for diagnosis.
    std::string debug() const;
    // No kind wraps an underlying cause.
    const Error* cause() const { return nullptr; }

private:
    Variant variant_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace qv::execpolicy

template <>
struct fmt::formatter<qv::execpolicy::Error> : fmt::formatter<std::string_view> {
    auto format(const qv::execpolicy::Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.display(), ctx);
    }
};
