// The HTTP/1 parser of every message the proxy reads, fed as a request and
// as a response, whole and in two pieces. Checked: it never throws (Beast's
// fields throw on a field they cannot hold, from inside a read), every field
// it keeps fits those fields, and a trailer adds at most TRAILER_FIELD_LIMIT
// fields to the head's.

#include <array>
#include <iterator>
#include <string>

#include "fuzz_check.hpp"
#include "limited_parser.hpp"

namespace {

template <bool isRequest>
void parse(std::string_view input, std::size_t split) {
    qv::network_proxy::LimitedParser<isRequest> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    std::array<char, 512> body{};
    boost::system::error_code ec;
    std::size_t head_fields = 0;
    std::size_t at = 0;
    for (const std::size_t end : {split, input.size()}) {
        while (at < end && !parser.is_done()) {
            parser.get().body().data = body.data();
            parser.get().body().size = body.size();
            const bool head_was_done = parser.is_header_done();
            at += parser.put(boost::asio::buffer(input.data() + at, end - at), ec);
            if (!head_was_done && parser.is_header_done()) {
                head_fields = static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
            }
            if (ec == boost::beast::http::error::need_buffer) ec = {};
            if (ec) break;
        }
        if (ec && ec != boost::beast::http::error::need_more) break;
        ec = {};
    }
    std::size_t fields = 0;
    for (const auto& field : parser.get()) {
        ++fields;
        const std::string_view name(field.name_string().data(), field.name_string().size());
        const std::string_view value(field.value().data(), field.value().size());
        qv::fuzz::check(qv::network_proxy::fits_beast_field(name, value), "every field kept fits", input);
    }
    if (parser.is_header_done()) {
        qv::fuzz::check(fields <= head_fields + qv::network_proxy::TRAILER_FIELD_LIMIT,
                        "a trailer's fields are bounded", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte says where the input is cut in two.
    const std::string_view input = qv::fuzz::as_text(data + 1, size - 1);
    const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
    parse<true>(input, split);
    parse<false>(input, split);
    return 0;
}
