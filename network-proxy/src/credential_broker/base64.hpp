#pragma once
// Standard Base64 (A-Z, a-z, 0-9, "+", "/") with "=" padding. The decoder is
// strict: the length is a multiple of four, padding is present and only at the
// end, and the unused bits of the last group are zero, so every input has one
// encoding and a value re-encodes to exactly what was decoded.

#include <optional>
#include <string>
#include <string_view>

namespace qv::network_proxy::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

}  // namespace qv::network_proxy::base64
