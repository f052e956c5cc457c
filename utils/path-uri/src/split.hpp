#pragma once
// Private to this library: splitting URL text on one separator.

#include <string_view>
#include <vector>

namespace qv::path_uri_detail {

// Every piece between separators, empty ones included: "a//b" gives
// "a", "", "b"; "" gives one empty piece.
inline std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

}  // namespace qv::path_uri_detail
