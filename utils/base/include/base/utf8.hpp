#pragma once
// UTF-8 helpers. Texts are byte strings; nothing here consults the locale.

#include <optional>
#include <string>
#include <string_view>

namespace qv::utf8 {

// Length of the longest valid UTF-8 prefix of `text`.
std::size_t valid_prefix_length(std::string_view text);

bool is_valid(std::string_view text);

// Each maximal ill-formed subsequence becomes one U+FFFD, as the Unicode
// "substitution of maximal subparts" practice prescribes.
std::string to_lossy(std::string_view text);

// Decodes the code point at the front of `text`; nullopt when the text is empty
// or does not start with a valid sequence. `length` receives the bytes used.
std::optional<char32_t> decode_front(std::string_view text, std::size_t& length);

// Appends the UTF-8 form of a code point (which must be a scalar value).
void append(std::string& out, char32_t code_point);

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Strips Unicode White_Space from the ends. Invalid bytes are never stripped.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace qv::utf8
