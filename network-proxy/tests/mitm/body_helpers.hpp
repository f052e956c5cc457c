#pragma once
// Scripted bodies for the interception tests.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "network_proxy/http_body.hpp"

namespace qv::network_proxy::testing {

// Hands out `chunks` one read at a time (split to the reader's buffer), then
// the end, or `error` instead of the end.
class ChunkBody final : public BodyReader {
public:
    explicit ChunkBody(std::vector<std::string> chunks, std::optional<std::string> error = std::nullopt,
                       boost::beast::http::fields trailers = {})
        : chunks_(std::move(chunks)), error_(std::move(error)), trailers_(std::move(trailers)) {}

    boost::asio::awaitable<Result<std::size_t>> read_some(boost::asio::mutable_buffer buffer) override {
        while (next_ < chunks_.size() && offset_ == chunks_[next_].size()) {
            ++next_;
            offset_ = 0;
        }
        if (next_ == chunks_.size()) {
            if (error_) co_return std::unexpected(Error(*error_));
            co_return std::size_t{0};
        }
        const std::string& chunk = chunks_[next_];
        std::size_t n = std::min(buffer.size(), chunk.size() - offset_);
        std::memcpy(buffer.data(), chunk.data() + offset_, n);
        offset_ += n;
        co_return n;
    }
    const boost::beast::http::fields& trailers() const override { return trailers_; }

private:
    std::vector<std::string> chunks_;
    std::optional<std::string> error_;
    boost::beast::http::fields trailers_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;
};

// Reads `body` to its end (or error), `ends` end reports included.
inline boost::asio::awaitable<Result<std::string>> read_all(BodyReader& body, int ends = 1) {
    std::string out;
    char buffer[3];
    for (;;) {
        auto n = co_await body.read_some(boost::asio::buffer(buffer));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0 && --ends <= 0) co_return out;
        out.append(buffer, *n);
    }
}

}  // namespace qv::network_proxy::testing
