/*
 * Opens TCP, UDP, Unix stream and listening sockets as close-on-exec, non-blocking descriptors and
 * hands each to Asio, closing the descriptor on any path where Asio does not take it. Errors come
 * back as Result values. Accepting is split in two: try_accept_tcp makes one non-blocking pass
 * over accept4 and answers an empty optional when the queue is empty, and the accept_tcp
 * coroutines repeat that pass with a wait for readability between passes. peer_has_closed checks
 * without blocking whether the peer ended its side.
 */
#include "network_proxy/socket_util.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::network_proxy {

namespace asio = boost::asio;

namespace {

Result<int> open_fd(int family, int type) {
    // The flags are set in the same call as the socket is made, so no child started in between
    // inherits the descriptor, and Asio gets a descriptor that never blocks.
    const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(Error::from_errno(errno));
    return fd;
}

// Hands `fd` to an Asio socket, closing it when Asio refuses it (or has no
// memory to register it).
template <class Socket, class Protocol>
Result<Socket> adopt(const asio::any_io_executor& executor, Protocol protocol, int fd) {
    Socket socket(executor);
    boost::system::error_code ec;
    // If assign throws, the socket never took the descriptor, so it is closed here before the
    // exception goes on.
    try {
        socket.assign(protocol, fd, ec);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (ec) {
        ::close(fd);
        return std::unexpected(error_from_asio(ec));
    }
    return socket;
}

}  // namespace

Error error_from_asio(const boost::system::error_code& ec) {
    // System-category values are errno codes, so they keep their meaning; any other category is
    // known only by its message.
    if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
    return Error(ec.message());
}

Result<asio::ip::tcp::socket> open_tcp_socket(const asio::any_io_executor& executor, asio::ip::tcp protocol) {
    auto fd = open_fd(protocol.family(), SOCK_STREAM);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return adopt<asio::ip::tcp::socket>(executor, protocol, *fd);
}

Result<asio::ip::udp::socket> open_udp_socket(const asio::any_io_executor& executor, asio::ip::udp protocol) {
    auto fd = open_fd(protocol.family(), SOCK_DGRAM);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return adopt<asio::ip::udp::socket>(executor, protocol, *fd);
}

Result<asio::local::stream_protocol::socket> open_unix_socket(const asio::any_io_executor& executor) {
    auto fd = open_fd(AF_UNIX, SOCK_STREAM);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return adopt<asio::local::stream_protocol::socket>(executor, asio::local::stream_protocol(), *fd);
}

Result<asio::ip::tcp::acceptor> open_tcp_listener(const asio::any_io_executor& executor,
                                                  const asio::ip::tcp::endpoint& endpoint, int backlog) {
    auto fd = open_fd(endpoint.protocol().family(), SOCK_STREAM);
    if (!fd) return std::unexpected(std::move(fd.error()));
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(endpoint.protocol(), *fd, ec);
    if (ec) {
        ::close(*fd);
        return std::unexpected(error_from_asio(ec));
    }
    // From here the acceptor owns the descriptor, so an early return closes it along with the
    // acceptor; SO_REUSEADDR lets a new listener bind a port that old connections still hold in
    // TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(backlog, ec);
    if (ec) return std::unexpected(error_from_asio(ec));
    return acceptor;
}

asio::awaitable<Result<asio::ip::tcp::socket>> accept_tcp(asio::ip::tcp::acceptor& acceptor,
                                                          const asio::any_io_executor& executor) {
    boost::system::error_code ec;
    // The listener's own family (v4 or v6) decides the protocol of the accepted sockets.
    const auto local = acceptor.local_endpoint(ec);
    if (ec) co_return std::unexpected(error_from_asio(ec));
    co_return co_await accept_tcp(acceptor, local.protocol(), executor);
}

Result<std::optional<asio::ip::tcp::socket>> try_accept_tcp(asio::ip::tcp::acceptor& acceptor,
                                                             asio::ip::tcp protocol,
                                                             const asio::any_io_executor& executor) {
    for (;;) {
        // Null address arguments skip the peer address; the flags give the new descriptor the same
        // close-on-exec and non-blocking modes as the sockets opened above.
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            auto socket = adopt<asio::ip::tcp::socket>(executor, protocol, fd);
            if (!socket) return std::unexpected(std::move(socket.error()));
            // A socket whose option cannot be set is dropped, which closes it, and the error is
            // returned instead.
            if (auto nodelay = set_nodelay(*socket); !nodelay) return std::unexpected(std::move(nodelay.error()));
            return std::optional<asio::ip::tcp::socket>(std::move(*socket));
        }
        const int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK) return std::optional<asio::ip::tcp::socket>();
        // These are failures of one pending connection or an interrupted call, not of the
        // listener, so the next connection in the queue is tried.
        if (code == ECONNABORTED || code == EINTR || code == EPROTO) continue;
        return std::unexpected(Error::from_errno(code));
    }
}

asio::awaitable<Result<asio::ip::tcp::socket>> accept_tcp(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp protocol,
                                                          const asio::any_io_executor& executor) {
    for (;;) {
        auto accepted = try_accept_tcp(acceptor, protocol, executor);
        if (!accepted) co_return std::unexpected(std::move(accepted.error()));
        if (*accepted) co_return std::move(**accepted);
        // Readiness can be spurious, so after the wait the loop goes back to the non-blocking
        // pass, which may answer empty and wait again.
        auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(error_from_asio(ec));
    }
}

bool peer_has_closed(asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return true;
#ifdef POLLRDHUP
    // The end of the peer's side shows even behind bytes not yet read.
    pollfd polled{socket.native_handle(), POLLRDHUP, 0};
    // A timeout of 0 makes this a check, not a wait; a poll error or no event at all counts as
    // still open.
    if (::poll(&polled, 1, 0) <= 0) return false;
    return (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
    char byte = 0;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // A zero-byte peek means an orderly shutdown and a hard error a broken connection; a pending
    // byte reads as open, so a close behind unread data does not show here.
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

Result<void> set_nodelay(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) return std::unexpected(error_from_asio(ec));
    return {};
}

}  // namespace qv::network_proxy
