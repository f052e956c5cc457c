#pragma once
// The byte pump of a tunnel: both directions at once between two streams, on
// the calling coroutine's strand, each direction with its own fixed buffer.
// End of stream on one side half-closes the other side's sending; the first
// error ends both directions. Shared by the CONNECT tunnel and the SOCKS5
// stream step, whose streams may be plain sockets or sockets with bytes to
// replay (anything with async_read_some, async_write_some and a TCP socket as
// lowest_layer()).

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qv::network_proxy {

inline constexpr std::size_t TUNNEL_BUFFER_SIZE = 8192;

// Errors that mean the other side went away: the tunnel ends as usual.
inline bool is_normal_tunnel_end(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    return ec == error::eof || ec == error::connection_refused || ec == error::connection_reset ||
           ec == error::connection_aborted || ec == error::not_connected || ec == error::broken_pipe ||
           ec == error::interrupted;
}

// How a pump ended.
struct TunnelOutcome {
    std::optional<boost::system::error_code> first_error;  // none: both sides reached end of stream
    std::uint64_t bytes_north = 0;                          // first stream to second
    std::uint64_t bytes_south = 0;                          // second stream to first

    // True when the tunnel ended without an error or with one that
    // `is_normal_tunnel_end` accepts.
    bool ended_normally() const { return !first_error || is_normal_tunnel_end(*first_error); }
};

namespace detail {

template <class First, class Second>
struct TunnelPair {
    First& first;
    Second& second;
    TunnelOutcome outcome;

    // Keeps the first error and cancels what both sockets have pending, so the
    // other direction stops too.
    void fail(const boost::system::error_code& ec) {
        if (outcome.first_error) return;
        outcome.first_error = ec;
        boost::system::error_code ignored;
        first.lowest_layer().cancel(ignored);
        second.lowest_layer().cancel(ignored);
    }
};

// How many chunks one direction may move without passing through the
// scheduler before it lets the connection's other work (and other
// connections on the same thread) run.
inline constexpr int TUNNEL_INLINE_CHUNKS = 16;

// The outcome of a recv or send: the byte count, or the error (would_block
// for EAGAIN and EINTR, which the asynchronous operation then retries; eof
// for a read of nothing).
inline std::size_t result_of(ssize_t n, boost::system::error_code& ec, bool reading) {
    if (n > 0) {
        ec = {};
        return static_cast<std::size_t>(n);
    }
    if (n == 0 && reading) {
        ec = boost::asio::error::eof;
        return 0;
    }
    if (n == 0) {
        ec = {};
        return 0;
    }
    const int code = errno;
    ec = (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) ? boost::system::error_code(boost::asio::error::would_block)
                                                 : boost::system::error_code(code, boost::system::system_category());
    return 0;
}

// A read that does not wait: from a plain socket, MSG_DONTWAIT. Streams of
// other types (with bytes to replay, say) always go through their own
// asynchronous read.
inline std::size_t read_now(boost::asio::ip::tcp::socket& from, boost::asio::mutable_buffer buffer,
                            boost::system::error_code& ec) {
    return result_of(::recv(from.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT), ec, true);
}
template <class Stream>
std::size_t read_now(Stream&, boost::asio::mutable_buffer, boost::system::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
}

// A write that does not wait, straight to the stream's socket (a stream with
// bytes to replay writes there too).
inline boost::asio::ip::tcp::socket& socket_of(boost::asio::ip::tcp::socket& stream) { return stream; }
template <class Stream>
boost::asio::ip::tcp::socket& socket_of(Stream& stream) {
    return stream.lowest_layer();
}
template <class Stream>
std::size_t write_now(Stream& to, boost::asio::const_buffer buffer, boost::system::error_code& ec) {
    const auto sent = ::send(socket_of(to).native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return result_of(sent, ec, false);
}

template <class Pair, class From, class To>
boost::asio::awaitable<void> pump_one_way(Pair& pair, From& from, To& to, std::uint64_t& counted) {
    namespace asio = boost::asio;
    constexpr auto use = asio::as_tuple(asio::use_awaitable);
    std::array<char, TUNNEL_BUFFER_SIZE> buffer;
    // Each chunk is tried without waiting first: a read or write that can
    // complete at once does not cost a trip through the scheduler and its
    // poll. Only a would-block (or every TUNNEL_INLINE_CHUNKS chunks) waits.
    for (int chunk = 1;; ++chunk) {
        // The other direction failed while this one was between operations.
        if (pair.outcome.first_error) co_return;
        const bool may_inline = chunk % TUNNEL_INLINE_CHUNKS != 0;
        boost::system::error_code read_ec = asio::error::would_block;
        std::size_t read = 0;
        if (may_inline) read = read_now(from, asio::buffer(buffer), read_ec);
        if (read_ec == asio::error::would_block) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use);
            read_ec = ec;
            read = n;
        }
        if (read_ec == asio::error::eof) {
            boost::system::error_code ignored;
            to.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (read_ec) {
            pair.fail(read_ec);
            co_return;
        }
        boost::system::error_code write_ec;
        std::size_t written = 0;
        if (may_inline) written = write_now(to, asio::buffer(buffer.data(), read), write_ec);
        if (write_ec == asio::error::would_block) write_ec = {};
        if (!write_ec && written < read) {
            auto [ec, rest] = co_await asio::async_write(to, asio::buffer(buffer.data() + written, read - written), use);
            write_ec = ec;
            written += rest;
        }
        if (write_ec) {
            pair.fail(write_ec);
            co_return;
        }
        counted += written;
    }
}

}  // namespace detail

// Pumps until both directions have ended or the first error.
template <class First, class Second>
boost::asio::awaitable<TunnelOutcome> pump_tunnel(First& first, Second& second) {
    using namespace boost::asio::experimental::awaitable_operators;
    detail::TunnelPair<First, Second> pair{first, second, {}};
    co_await (detail::pump_one_way(pair, first, second, pair.outcome.bytes_north) &&
              detail::pump_one_way(pair, second, first, pair.outcome.bytes_south));
    co_return pair.outcome;
}

}  // namespace qv::network_proxy
