#pragma once
// What every refusal shows: a sentence for the user and a short value for the
// `x-proxy-error` response header, one mapping for every road, plus the two
// plain-text HTTP answers of the proxy.

#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qv::network_proxy {

using TextResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The user message for a reason code, compared byte for byte; any code other
// than the proxy's seven gives "Request blocked by network policy.".
std::string_view blocked_message(std::string_view reason);

// The `x-proxy-error` value for a reason code; "blocked-by-policy" for every
// code it does not know, "proxy_disabled" included.
std::string_view blocked_header_value(std::string_view reason);

// An HTTP/1.1 answer with `status`, one header content-type: text/plain, and
// `body` copied.
TextResponse text_response(boost::beast::http::status status, std::string_view body);

// The 403 answer of a refusal: content-type: text/plain, then x-proxy-error
// with the reason's header value, and the reason's message as body.
TextResponse blocked_text_response(std::string_view reason);

}  // namespace qv::network_proxy
