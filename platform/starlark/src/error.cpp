/*
 * Errors keep the first location given to located and ignore later ones; display prefixes that
 * location as file:line:column, counted from one.
 */
#include "starlark/error.hpp"

#include <fmt/format.h>

namespace qv::starlark {

StarlarkError StarlarkError::located(const FileSpan& span) && {
    if (!span_) span_ = span;
    return std::move(*this);
}

std::string StarlarkError::display() const {
    if (!span_) return message_;
    const LineCol start = span_->start();
    return fmt::format("{}:{}:{}: {}", span_->filename(), start.line + 1, start.column + 1, message_);
}

}  // namespace qv::starlark
