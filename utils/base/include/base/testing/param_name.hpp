#pragma once
// Names for the cases of parameterised tests whose cases carry only their
// input: "<index>_<input>", the input's letters and digits kept and every
// other byte written as "_", so a failure says which input it was.

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::test_support {

inline std::string param_name(std::size_t index, std::string_view text, std::size_t max_text = 48) {
    std::string name = std::to_string(index);
    if (!text.empty()) name += '_';
    for (char c : text.substr(0, max_text)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

}  // namespace qv::test_support
