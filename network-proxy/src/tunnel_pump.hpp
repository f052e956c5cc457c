#pragma once
// The byte pump of a tunnel: both directions at once between two streams, on
// the calling coroutine's strand, each direction with its own fixed buffer.
// End of stream on one side half-closes the other side's sending; the first
// error ends both directions. Shared by the CONNECT tunnel and the SOCKS5
// stream step, whose streams may be plain sockets or sockets with bytes to
// replay (anything with async_read_some, async_write_some and a TCP socket as
// lowest_layer()).
//
// When both streams are plain TCP sockets with nothing to replay, each
// direction moves its bytes with splice(2) through a pipe of its own instead:
// the bytes stay in the kernel, so the memory a tunnel holds is then its two
// pipes' kernel buffers rather than user buffers.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {

inline constexpr std::size_t TUNNEL_BUFFER_SIZE = 8192;
// What a spliced direction asks of its pipe's capacity (the kernel keeps its
// default when it refuses). Larger pipes did not move bulk transfers faster
// on loopback, and they count against the user's pipe memory.
inline constexpr int TUNNEL_PIPE_SIZE = 64 * 1024;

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

// How many chunks a spliced direction may move without passing through the
// scheduler before it lets the connection's other work (and other
// connections on the same thread) run.
inline constexpr int TUNNEL_INLINE_CHUNKS = 16;

// The outcome of a send: the byte count, or the error (would_block for
// EAGAIN and EINTR, which the asynchronous write then retries).
inline std::size_t send_result(ssize_t n, boost::system::error_code& ec) {
    if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
    }
    const int code = errno;
    ec = (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) ? boost::system::error_code(boost::asio::error::would_block)
                                                 : boost::system::error_code(code, boost::system::system_category());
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
    return send_result(sent, ec);
}

// The same for a sequence of buffers, in one system call. A sequence of more
// pieces than one call takes is sent as far as its first pieces go.
template <class ConstBufferSequence>
std::size_t send_now(boost::asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                     boost::system::error_code& ec) {
    constexpr std::size_t max_pieces = 16;
    std::array<iovec, max_pieces> pieces;
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < max_pieces; ++it) {
        const boost::asio::const_buffer piece(*it);
        if (piece.size() == 0) continue;
        pieces[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
    }
    if (count == 0) {
        ec = {};
        return 0;
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    return send_result(::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL), ec);
}

// Directions that moved their bytes with splice(2), for tests to see the
// path taken.
inline std::atomic<std::uint64_t> spliced_directions{0};

// A pipe's two ends, closed with it.
class SplicePipe {
public:
    SplicePipe() = default;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    // Opens the pipe, close-on-exec and non-blocking, at TUNNEL_PIPE_SIZE if
    // allowed; false when the system has no pipe to give.
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        read_end = fds[0];
        write_end = fds[1];
        const int size = ::fcntl(write_end, F_SETPIPE_SZ, TUNNEL_PIPE_SIZE);
        capacity = static_cast<std::size_t>(size > 0 ? size : ::fcntl(write_end, F_GETPIPE_SZ));
        return capacity > 0;
    }

    int read_end = -1;
    int write_end = -1;
    std::size_t capacity = 0;
};

// Whether a stream's bytes may be taken straight from its socket: a plain
// socket always, a stream that replays bytes once none are left.
inline bool reads_from_socket(boost::asio::ip::tcp::socket&) { return true; }
template <class Stream>
bool reads_from_socket(Stream& stream) {
    if constexpr (requires { stream.replay_size(); }) {
        return stream.replay_size() == 0;
    } else {
        return false;
    }
}

// splice(2) into a socket cannot pass MSG_NOSIGNAL: a peer that has gone
// away raises SIGPIPE. Unless the process ignores it, SIGPIPE is blocked on
// this thread for the call and one the call raised is taken back, so only the
// EPIPE is left.
inline bool sigpipe_ignored() {
    struct sigaction action {};
    return ::sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}
inline ssize_t splice_to_socket(int pipe_fd, int socket_fd, std::size_t size, bool guard_sigpipe) {
    constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    if (!guard_sigpipe) return ::splice(pipe_fd, nullptr, socket_fd, nullptr, size, flags);
    sigset_t sigpipe_only;
    sigset_t previous;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::splice(pipe_fd, nullptr, socket_fd, nullptr, size, flags);
    const int code = errno;
    if (n < 0 && code == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (::sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = code;
    return n;
}

// After a splice that moved nothing (errno `code`): true once `socket` is
// ready to try again, false when the direction ends (an error other than
// EAGAIN or EINTR, kept as the tunnel's first).
template <class Pair>
boost::asio::awaitable<bool> wait_after_splice(Pair& pair, boost::asio::ip::tcp::socket& socket,
                                               boost::asio::socket_base::wait_type wait, int code) {
    if (code == EINTR) co_return true;
    if (code != EAGAIN && code != EWOULDBLOCK) {
        pair.fail(boost::system::error_code(code, boost::system::system_category()));
        co_return false;
    }
    auto [ec] = co_await socket.async_wait(wait, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
        pair.fail(ec);
        co_return false;
    }
    co_return true;
}

// One direction through `pipe`: fill it from the source socket, then drain it
// all to the destination before reading again, so end of stream half-closes
// only after every byte before it went out.
template <class Pair>
boost::asio::awaitable<void> splice_one_way(Pair& pair, boost::asio::ip::tcp::socket& from,
                                            boost::asio::ip::tcp::socket& to, std::uint64_t& counted,
                                            SplicePipe& pipe) {
    namespace asio = boost::asio;
    const bool guard_sigpipe = !sigpipe_ignored();
    const auto executor = co_await asio::this_coro::executor;
    for (int chunk = 1;; ++chunk) {
        if (pair.outcome.first_error) co_return;
        // Lets the other direction, and other connections on this thread, run
        // now and then while this one always has bytes ready.
        if (chunk % TUNNEL_INLINE_CHUNKS == 0) {
            co_await asio::post(executor, asio::use_awaitable);
            if (pair.outcome.first_error) co_return;
        }
        const ssize_t filled = ::splice(from.native_handle(), nullptr, pipe.write_end, nullptr, pipe.capacity,
                                        SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (filled < 0) {
            const bool ready = co_await wait_after_splice(pair, from, asio::socket_base::wait_read, errno);
            if (!ready) co_return;
            continue;
        }
        if (filled == 0) {
            boost::system::error_code ignored;
            to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto in_pipe = static_cast<std::size_t>(filled);
        while (in_pipe > 0) {
            const ssize_t sent = splice_to_socket(pipe.read_end, to.native_handle(), in_pipe, guard_sigpipe);
            if (sent > 0) {
                in_pipe -= static_cast<std::size_t>(sent);
                counted += static_cast<std::size_t>(sent);
                continue;
            }
            const bool ready = co_await wait_after_splice(pair, to, asio::socket_base::wait_write, sent < 0 ? errno : EIO);
            if (!ready) co_return;
        }
    }
}

// Reads into `buffer` whatever `from` has, waiting when it has nothing. A
// plain socket, and a stream with nothing left to replay, is read through the
// socket's own asynchronous read: it tries the socket at once, and when that
// finds it empty it waits for readiness without touching the descriptor's
// epoll registration, which a bare readiness wait re-arms (one more system
// call) each time.
template <class From>
auto read_some_from(From& from, boost::asio::mutable_buffer buffer) {
    constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);
    if constexpr (requires { from.reads_from_socket(); }) {
        if (from.reads_from_socket()) return from.lowest_layer().async_read_some(buffer, use);
    }
    return from.async_read_some(buffer, use);
}

// One direction through a buffer of its own. With `may_splice`, a read that
// fills the whole buffer ends it once written, answering true: the direction
// carries bulk and goes on by splice. Short exchanges never pay for a pipe.
template <class Pair, class From, class To>
boost::asio::awaitable<bool> buffer_one_way(Pair& pair, From& from, To& to, std::uint64_t& counted,
                                            bool may_splice) {
    namespace asio = boost::asio;
    constexpr auto use = asio::as_tuple(asio::use_awaitable);
    std::array<char, TUNNEL_BUFFER_SIZE> buffer;
    for (;;) {
        // The other direction failed while this one was between operations.
        if (pair.outcome.first_error) co_return false;
        // Every read completes through the scheduler, so a direction that
        // always has bytes ready still lets the other direction, and other
        // connections on this thread, run between its chunks.
        auto [read_ec, read] = co_await read_some_from(from, asio::buffer(buffer));
        if (read_ec == asio::error::eof) {
            boost::system::error_code ignored;
            to.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return false;
        }
        if (read_ec) {
            pair.fail(read_ec);
            co_return false;
        }
        // The write is tried without waiting first: one that can complete at
        // once does not cost a trip through the scheduler.
        boost::system::error_code write_ec;
        std::size_t written = write_now(to, asio::buffer(buffer.data(), read), write_ec);
        if (write_ec == asio::error::would_block) write_ec = {};
        if (!write_ec && written < read) {
            auto [ec, rest] = co_await asio::async_write(to, asio::buffer(buffer.data() + written, read - written), use);
            write_ec = ec;
            written += rest;
        }
        if (write_ec) {
            pair.fail(write_ec);
            co_return false;
        }
        counted += written;
        if (may_splice && read == buffer.size()) co_return true;
    }
}

// One direction: buffered, then, when allowed and the direction turns out to
// carry bulk, by splice through a pipe of its own (the buffer lives in its own
// frame, so a spliced direction holds none).
template <class Pair, class From, class To>
boost::asio::awaitable<void> pump_one_way(Pair& pair, From& from, To& to, std::uint64_t& counted, bool may_splice) {
    const bool bulk = co_await buffer_one_way(pair, from, to, counted, may_splice);
    if (!bulk) co_return;
    SplicePipe pipe;
    boost::system::error_code ec;
    socket_of(from).native_non_blocking(true, ec);
    if (!ec) socket_of(to).native_non_blocking(true, ec);
    if (!ec && pipe.open()) {
        spliced_directions.fetch_add(1, std::memory_order_relaxed);
        co_await splice_one_way(pair, socket_of(from), socket_of(to), counted, pipe);
        co_return;
    }
    co_await buffer_one_way(pair, from, to, counted, false);
}

}  // namespace detail

// Pumps until both directions have ended or the first error.
template <class First, class Second>
boost::asio::awaitable<TunnelOutcome> pump_tunnel(First& first, Second& second) {
    using namespace boost::asio::experimental::awaitable_operators;
    detail::TunnelPair<First, Second> pair{first, second, {}};
    // Replay bytes are kept in order by the buffered path, for the whole tunnel.
    const bool may_splice = detail::reads_from_socket(first) && detail::reads_from_socket(second);
    co_await (detail::pump_one_way(pair, first, second, pair.outcome.bytes_north, may_splice) &&
              detail::pump_one_way(pair, second, first, pair.outcome.bytes_south, may_splice));
    co_return pair.outcome;
}

}  // namespace qv::network_proxy
