#pragma once
// Whether a request path can be trusted by a path-based rule: it must not be
// able to name a different path once a server decodes or normalises it.

#include <string_view>

namespace qv::network_proxy {

// `path` is the path of an HTTP request without its query. False when any
// "/"-separated segment holds a backslash, a malformed or dangerous percent
// escape (an encoded "%", "/" or "\"), or consists of nothing but one or two
// dots, literal or percent-encoded (".", "..", "%2e", ".%2E"). Empty segments
// are harmless.
bool is_safe_for_authorization(std::string_view path);

}  // namespace qv::network_proxy
