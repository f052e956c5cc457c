#pragma once
// Body inspection of intercepted traffic: a pass-through body that counts its
// bytes and, when it has been read to its end, writes one INFO line with the
// request's particulars and the size. No content is kept, logged or cut; a
// body that fails or is dropped before its end writes nothing. Trailers pass
// through uncounted.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "network_proxy/http_body.hpp"

namespace qv::network_proxy {

// Log target of the interception pipeline and its inspection lines.
inline constexpr std::string_view MITM_LOG_TARGET = "lumex_network_proxy::mitm";

struct RequestLogContext {
    std::string host;
    std::string method;
    std::string path;
};

struct ResponseLogContext {
    std::string host;
    std::string method;
    std::string path;
    unsigned status = 0;
};

// "404 Not Found"; "<unknown status code>" after the number when the code has
// no standard reason phrase.
std::string status_text(unsigned status);

// The request body streamed through a counting body. A null body (a message
// without one) stays null and has its line, with body_len=0, written at once.
BodyReaderPtr inspect_body(BodyReaderPtr body, std::uint64_t max_body_bytes, RequestLogContext context);

// The response body streamed through a counting body, for the response line;
// a null body likewise writes its line at once.
BodyReaderPtr inspect_response_body(BodyReaderPtr body, std::uint64_t max_body_bytes, ResponseLogContext context);

}  // namespace qv::network_proxy
