#pragma once
// Request targets as the interception pipeline reads them, and the query
// decoding of its hooks. Pure functions over outside text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qv::network_proxy {

// The parts of a request target that matching and forwarding read.
struct RequestTargetParts {
    std::string path;                  // without the query; may be empty
    std::optional<std::string> query;  // the text after "?", when there is one
    std::string authority;             // of an absolute-form target; else empty
    bool has_scheme = false;           // absolute form
};

// Splits a request target (origin, absolute, authority or asterisk form).
RequestTargetParts split_request_target(std::string_view target);

// application/x-www-form-urlencoded parsing as the WHATWG URL standard has it:
// sequences split at "&" (empty ones skipped), name and value at the first
// "=", "+" read as a space, percent-escapes decoded, then invalid UTF-8
// replaced by U+FFFD. Pairs in query order.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The body length that a request's Content-Length field values (each a list
// of decimal numbers separated by commas) give: none without any. Fails when
// Transfer-Encoding is present too, or the values are not all the same
// number.
Result<std::optional<std::uint64_t>> body_length_from_fields(const std::vector<std::string_view>& content_lengths,
                                                             bool has_transfer_encoding);

}  // namespace qv::network_proxy
