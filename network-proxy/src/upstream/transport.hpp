#pragma once
// A connected byte stream to an origin or through an upstream proxy, whatever
// lies under it (TCP, TLS, TLS inside a CONNECT tunnel, a unix socket).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace qv::network_proxy::upstream {

// Not thread-safe; at most one read and one write at a time.
class Transport {
public:
    virtual ~Transport() = default;
    // At most `buffer.size()` bytes; 0 at a clean end of stream.
    virtual boost::asio::awaitable<Result<std::size_t>> read_some(boost::asio::mutable_buffer buffer) = 0;
    virtual boost::asio::awaitable<Result<void>> write_all(boost::asio::const_buffer buffer) = 0;
    // The protocol ALPN selected ("h2", "http/1.1"), empty without TLS or ALPN.
    virtual std::string alpn() const { return {}; }
    // False once the peer closed or sent bytes nobody asked for (on the
    // socket, or already read into a TLS layer: a close alert), so an idle
    // connection is not handed out again. Never blocks.
    virtual bool idle_and_open() const = 0;
    // The TCP socket that read_some reads straight from, when nothing (TLS,
    // a unix socket) lies between; null otherwise.
    virtual boost::asio::ip::tcp::socket* plain_socket() { return nullptr; }
    virtual void close() = 0;
};

using TransportPtr = std::unique_ptr<Transport>;

// What an exchange that failed before its answer began tells of its request:
// whether the origin may have acted on it.
enum class RequestFate {
    Failed,          // an answer had begun, or the failure was not the connection's end: it is not sent again
    MaybeProcessed,  // it reached the origin, and the connection ended before the answer began
    NotProcessed,    // the origin has not acted on it: it never went out whole, or the origin refused it
};

// What the client and one exchange tell each other.
struct ExchangeNote {
    // Called once, on the exchange's strand, when the answer begins: an
    // interim 1xx answer is not the answer (HTTP/2 tells at the first field
    // of the final head, HTTP/1.1 once that head has come); may be empty.
    std::function<void()> answer_began;
    // Called on the exchange's strand with the count of request-body bytes
    // each time some are handed to the connection, by an HTTP/2 exchange
    // (only an HTTP/2 origin can refuse a request whose body went out); may
    // be empty.
    std::function<void(std::size_t)> body_sent;
    // Set by the exchange when it fails.
    RequestFate fate = RequestFate::Failed;
};

// An I/O error from a Boost error code, with the operation named.
Error io_error(const boost::system::error_code& error, std::string_view what);

}  // namespace qv::network_proxy::upstream
