#pragma once
// A read-only stream over bytes held elsewhere, which it hands out `piece`
// bytes per read (or in pieces of the sizes given, the last size repeated)
// and then answers end of stream: a client that sends a request whole, a byte
// at a time or split where it likes, without sockets.

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace qv::network_proxy::testing {

class PieceStream {
public:
    using executor_type = boost::asio::any_io_executor;

    // `bytes` must outlive the stream.
    PieceStream(executor_type executor, std::string_view bytes, std::size_t piece)
        : PieceStream(std::move(executor), bytes, std::vector<std::size_t>{piece}) {}
    // `pieces` must not be empty.
    PieceStream(executor_type executor, std::string_view bytes, std::vector<std::size_t> pieces)
        : executor_(std::move(executor)), bytes_(bytes), pieces_(std::move(pieces)) {}
    executor_type get_executor() const { return executor_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        namespace asio = boost::asio;
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& out) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (at_ == bytes_.size()) {
                    ec = asio::error::eof;
                } else {
                    const std::size_t piece = pieces_[std::min(reads_++, pieces_.size() - 1)];
                    n = asio::buffer_copy(out, asio::buffer(bytes_.data() + at_, std::min(piece, bytes_.size() - at_)));
                    at_ += n;
                }
                asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token, buffers);
    }

private:
    executor_type executor_;
    std::string_view bytes_;
    std::vector<std::size_t> pieces_;
    std::size_t reads_ = 0;
    std::size_t at_ = 0;
};

}  // namespace qv::network_proxy::testing
