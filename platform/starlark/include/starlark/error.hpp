#pragma once
// The interpreter's error: a kind, a message and, once known, the source span
// it concerns.

#include <expected>
#include <optional>
#include <string>

#include "starlark/codemap.hpp"

namespace qv::starlark {

class StarlarkError {
public:
    enum class Kind {
        Syntax,    // the text is not in the accepted subset, or malformed
        Limit,     // the text is too large or nested too deeply
        Name,      // a name that is not defined
        Argument,  // arguments that do not bind: missing, surplus, unknown or repeated
        Type,      // a value of the wrong type for a parameter or an operation
        Native,    // a native function's own failure; the message is its display text
    };

    StarlarkError(Kind kind, std::string message, std::optional<FileSpan> span = std::nullopt)
        : kind_(kind), message_(std::move(message)), span_(std::move(span)) {}

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const std::optional<FileSpan>& span() const { return span_; }

    // Sets the span unless one is set already (the innermost position wins).
    StarlarkError located(const FileSpan& span) &&;

    // "FILE:LINE:COLUMN: MESSAGE" with the span's start counted from 1, or the
    // message alone when there is no span.
    std::string display() const;

private:
    Kind kind_;
    std::string message_;
    std::optional<FileSpan> span_;
};

template <class T>
using Result = std::expected<T, StarlarkError>;

}  // namespace qv::starlark
