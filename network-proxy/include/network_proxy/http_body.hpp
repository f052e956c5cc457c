#pragma once
// Streamed HTTP message bodies. A body is pulled by its consumer a buffer at a
// time, so a slow reader holds back the writer (backpressure) and no body is
// ever held in memory whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "base/error.hpp"

namespace qv::network_proxy {

// Not thread-safe: one consumer reads a body, from one coroutine at a time.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads at most `buffer.size()` bytes; 0 only at the end of the body. An
    // error ends the body (the message was cut short).
    virtual boost::asio::awaitable<Result<std::size_t>> read_some(boost::asio::mutable_buffer buffer) = 0;
    // Copies what read_some could answer without waiting (bytes that came
    // with the message's head, say) and answers their count; 0 when nothing
    // is at hand. Never ends the body and never fails.
    virtual std::size_t read_ready(boost::asio::mutable_buffer) { return 0; }
    // When the rest of the body is exactly the next `length` bytes of a plain
    // TCP socket (nothing of it buffered), that socket, so that a consumer
    // may move them in the kernel; it then reports what it moved with
    // `moved_directly`, and `ended` false when the socket ended before the
    // body did (the body is then cut short). Null otherwise.
    struct DirectSource {
        boost::asio::ip::tcp::socket* socket = nullptr;
        std::uint64_t length = 0;
    };
    virtual DirectSource direct_source() { return {}; }
    virtual void moved_directly(std::uint64_t, bool /*ended*/) {}
    // The trailer fields; meaningful once read_some answered 0.
    virtual const boost::beast::http::fields& trailers() const {
        static const boost::beast::http::fields none;
        return none;
    }
};

using BodyReaderPtr = std::unique_ptr<BodyReader>;

// A body held in memory, for the proxy's own short answers.
class StringBodyReader final : public BodyReader {
public:
    explicit StringBodyReader(std::string text) : text_(std::move(text)) {}
    boost::asio::awaitable<Result<std::size_t>> read_some(boost::asio::mutable_buffer buffer) override;

private:
    std::string text_;
    std::size_t offset_ = 0;
};

}  // namespace qv::network_proxy
