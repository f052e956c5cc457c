#pragma once
// The HTTP/1 parser of every message the proxy reads, from a client or an
// origin: Beast's parser into a buffer body, whose field events refuse what
// Beast's fields cannot hold instead of throwing. A throw there would come
// from inside whatever read is parsing, a completion handler, where nothing
// of the connection's own can catch it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>

namespace qv::network_proxy {

// Beast's fields keep a field's name and value sizes, each with 2 bytes more,
// in 16 bits, and throw past them.
inline bool fits_beast_field(std::string_view name, std::string_view value) {
    constexpr std::size_t most = std::numeric_limits<std::uint16_t>::max();
    return name.size() + 2 <= most && value.size() + 2 <= most;
}

// The most fields a trailer may have. Its size in bytes is bounded by the read
// buffer: the parser takes a trailer only once all of it is there.
inline constexpr std::size_t TRAILER_FIELD_LIMIT = 100;

// A field too long for Beast's fields, or a trailer of more than
// TRAILER_FIELD_LIMIT fields, ends the parse with error::header_limit. The
// head as a whole is bounded by the parser's own header_limit, which the
// trailer is not.
template <bool isRequest>
class LimitedParser final : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        const std::string_view name_text(name_string.data(), name_string.size());
        const std::string_view value_text(value.data(), value.size());
        if (!fits_beast_field(name_text, value_text) ||
            (this->is_header_done() && ++trailer_fields_ > TRAILER_FIELD_LIMIT)) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        this->get().insert(name, name_string, value);
    }

    std::size_t trailer_fields_ = 0;
};

}  // namespace qv::network_proxy
