#include "network_proxy/socket_util.hpp"

#include <fcntl.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qv::network_proxy {
namespace {

namespace asio = boost::asio;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(SocketUtil, EverySocketIsCloseOnExec) {
    asio::io_context io;
    auto ex = io.get_executor();
    auto tcp = open_tcp_socket(ex, asio::ip::tcp::v4());
    auto udp = open_udp_socket(ex, asio::ip::udp::v6());
    auto unix_socket = open_unix_socket(ex);
    auto listener = open_tcp_listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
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
    client->async_connect(listener->local_endpoint(), [](boost::system::error_code) {});
    std::optional<Result<asio::ip::tcp::socket>> socket;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { socket = co_await accept_tcp(*listener, ex); },
                   asio::detached);
    io.run();
    ASSERT_TRUE(socket && *socket) << (socket ? socket->error().full_chain() : "no answer");
    EXPECT_TRUE(close_on_exec((*socket)->native_handle()));
    asio::ip::tcp::no_delay nodelay;
    (*socket)->get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
}

}  // namespace
}  // namespace qv::network_proxy
