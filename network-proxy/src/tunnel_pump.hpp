#pragma once
// The byte pump of a tunnel: both directions at once between two streams, on
// the calling coroutine's strand, each direction with its own fixed buffer.
// End of stream on one side half-closes the other side's sending; the first
// error ends both directions. Shared by the CONNECT tunnel and the SOCKS5
// stream step, whose streams may be plain sockets or sockets with bytes to
// replay (anything with async_read_some, async_write_some and a TCP socket as
// lowest_layer()).

#include <array>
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

template <class Pair, class From, class To>
boost::asio::awaitable<void> pump_one_way(Pair& pair, From& from, To& to, std::uint64_t& counted) {
    namespace asio = boost::asio;
    constexpr auto use = asio::as_tuple(asio::use_awaitable);
    std::array<char, TUNNEL_BUFFER_SIZE> buffer;
    for (;;) {
        auto [read_ec, read] = co_await from.async_read_some(asio::buffer(buffer), use);
        if (read_ec == asio::error::eof) {
            boost::system::error_code ignored;
            to.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (read_ec) {
            pair.fail(read_ec);
            co_return;
        }
        auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), read), use);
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
