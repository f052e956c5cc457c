/*
 * Tests the socket helpers over real loopback sockets. Every socket they open or accept must carry
 * the close-on-exec flag, and accepted TCP sockets must have Nagle's algorithm off.
 * peer_has_closed must report a peer's FIN or reset even with unread bytes queued, and never
 * report bytes alone. Each test builds its own io_context and listens on an ephemeral port, so
 * tests share no state.
 */
#include "network_proxy/socket_util.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace qv::network_proxy {
namespace {

namespace asio = boost::asio;

// F_GETFD returns the descriptor flags, and the FD_CLOEXEC bit set means the descriptor is closed
// in any child after exec.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(SocketUtil, EverySocketIsCloseOnExec) {
    asio::io_context io;
    auto ex = io.get_executor();
    auto tcp = open_tcp_socket(ex, asio::ip::tcp::v4());
    auto udp = open_udp_socket(ex, asio::ip::udp::v6());
    auto unix_socket = open_unix_socket(ex);
    // Port 0 lets the kernel pick a free port, so parallel test runs do not collide.
    auto listener = open_tcp_listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // ASSERT rather than EXPECT, because dereferencing a failed Result below would be invalid.
    ASSERT_TRUE(tcp && udp && unix_socket && listener);
    EXPECT_TRUE(close_on_exec(tcp->native_handle()));
    EXPECT_TRUE(close_on_exec(udp->native_handle()));
    EXPECT_TRUE(close_on_exec(unix_socket->native_handle()));
    EXPECT_TRUE(close_on_exec(listener->native_handle()));
}

TEST(SocketUtil, AcceptedSocketIsCloseOnExecWithNoDelay) {
    asio::io_context io;
    auto ex = io.get_executor();
    auto listener = open_tcp_listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener);
    auto client = open_tcp_socket(ex, asio::ip::tcp::v4());
    ASSERT_TRUE(client);
    // The connect only progresses inside io.run(). Its result is ignored because the accepted side
    // is what gets checked.
    client->async_connect(listener->local_endpoint(), [](boost::system::error_code) {});
    // An empty optional tells "accept never completed" apart from an accept that completed with an
    // error.
    std::optional<Result<asio::ip::tcp::socket>> socket;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { socket = co_await accept_tcp(*listener, ex); },
                   asio::detached);
    // run() returns once the connect and the accept coroutine have both finished, since no other
    // work is queued.
    io.run();
    ASSERT_TRUE(socket && *socket) << (socket ? socket->error().full_chain() : "no answer");
    EXPECT_TRUE(close_on_exec((*socket)->native_handle()));
    // Reads TCP_NODELAY back from the accepted socket. True means accept_tcp set it.
    asio::ip::tcp::no_delay nodelay;
    (*socket)->get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
}

// What a connection's peer does before the proxy asks whether it has left.
enum class PeerDoes { Nothing, SendsBytes, EndsItsSide, SendsBytesThenEnds, Resets };

// `left` is the answer peer_has_closed must give for the case. `name` labels the case in test
// output.
struct PeerCase {
    const char* name;
    PeerDoes does;
    bool left;
    friend void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }
};

class PeerHasClosedTest : public ::testing::TestWithParam<PeerCase> {};

// The peer's end shows without reading, even behind bytes not yet read (a
// pipelined request, a close alert); bytes alone are no end.
TEST_P(PeerHasClosedTest, ShowsTheEndOfThePeersSide) {
    const auto& c = GetParam();
    asio::io_context io;
    auto listener = open_tcp_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener);
    asio::ip::tcp::socket peer(io);
    peer.connect(listener->local_endpoint());
    // A blocking accept is enough here: the synchronous connect above has already put the
    // connection in the backlog.
    asio::ip::tcp::socket ours = listener->accept();
    // These bytes stay unread in `ours`, so the check must see the end behind them without
    // consuming them.
    if (c.does == PeerDoes::SendsBytes || c.does == PeerDoes::SendsBytesThenEnds) {
        asio::write(peer, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
    }
    if (c.does == PeerDoes::EndsItsSide || c.does == PeerDoes::SendsBytesThenEnds) {
        // Sends a FIN: the peer ends its sending side but can still receive.
        peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    }
    if (c.does == PeerDoes::Resets) {
        // Linger on with a zero timeout makes close() send an RST instead of a FIN.
        peer.set_option(asio::socket_base::linger(true, 0));
        peer.close();
    }
    // An end takes its way through loopback; no end is awaited in vain.
    bool left = peer_has_closed(ours);
    // Polls only for cases that expect an end, for up to 1000 × 10 ms = 10 s. Cases that expect no
    // end take one check and cost no wait.
    for (int i = 0; c.left && !left && i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = peer_has_closed(ours);
    }
    EXPECT_EQ(left, c.left);
}

// The name generator turns each case's `name` into its test name.
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerHasClosedTest,
    ::testing::Values(PeerCase{"DoesNothing", PeerDoes::Nothing, false},
                      PeerCase{"SendsBytes", PeerDoes::SendsBytes, false},
                      PeerCase{"EndsItsSide", PeerDoes::EndsItsSide, true},
                      PeerCase{"SendsBytesThenEndsItsSide", PeerDoes::SendsBytesThenEnds, true},
                      PeerCase{"ResetsTheConnection", PeerDoes::Resets, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::network_proxy
