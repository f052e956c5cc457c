/*
 * Streams a held string as a body: each read copies what fits from the current offset onward, and
 * returns zero once all of it is consumed.
 */
#include "network_proxy/http_body.hpp"

#include <algorithm>
#include <cstring>

namespace qv::network_proxy {

boost::asio::awaitable<Result<std::size_t>> StringBodyReader::read_some(boost::asio::mutable_buffer buffer) {
    std::size_t n = std::min(buffer.size(), text_.size() - offset_);
    std::memcpy(buffer.data(), text_.data() + offset_, n);
    offset_ += n;
    co_return n;
}

}  // namespace qv::network_proxy
