/*
 * Maps byte offsets in a named source text to zero-based line and column: the constructor records
 * where each line starts, and resolve binary-searches those starts.
 */
#include "starlark/codemap.hpp"

#include <algorithm>

namespace qv::starlark {

CodeMap::CodeMap(std::string filename, std::string source)
    : filename_(std::make_shared<const std::string>(std::move(filename))), source_(std::move(source)) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < source_.size(); ++i) {
        if (source_[i] == '\n') line_starts_.push_back(static_cast<std::uint32_t>(i + 1));
    }
}

LineCol CodeMap::resolve(std::uint32_t offset) const {
    offset = std::min<std::uint32_t>(offset, static_cast<std::uint32_t>(source_.size()));
    const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const auto line = static_cast<std::uint64_t>(after - line_starts_.begin() - 1);
    return {line, offset - line_starts_[line]};
}

}  // namespace qv::starlark
