// What one connection's work throws ends that work only: a connection task
// that throws closes its connection with one WARN line while the listener
// accepts on, and a handler that throws out of an operation (where no task
// can catch it) costs a worker only that handler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "accept_loop.hpp"
#include "base/log.hpp"
#include "loopback_peers.hpp"
#include "network_proxy/proxy_runtime.hpp"
#include "network_proxy/runtime.hpp"
#include "network_proxy/socket_util.hpp"
#include "quiet_trim.hpp"
#include "test_support.hpp"

#include "coroutine_warnings.hpp"

namespace qv::network_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(AcceptLoop, ConnectionTaskThatThrowsEndsOnlyItsConnectionWithOneWarning) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    asio::io_context io;
    auto listener = open_tcp_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->local_endpoint().port();
    asio::co_spawn(
        io,
        run_accept_loop(*listener, "test::listener", "Test proxy",
                        [](tcp::socket socket) -> asio::awaitable<void> {
                            char first = 0;
                            auto [ec, n] = co_await socket.async_read_some(asio::buffer(&first, 1),
                                                                           asio::as_tuple(asio::use_awaitable));
                            if (!ec && first == 'x') throw std::runtime_error("the connection broke");
                            co_await asio::async_write(socket, asio::buffer("ok", 2),
                                                       asio::as_tuple(asio::use_awaitable));
                        }),
        asio::detached);
    std::thread runner([&] { io.run(); });

    std::string client_address;
    {
        testing::RawClient broken(port);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(broken.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        client_address = fmt::format("127.0.0.1:{}", ntohs(local.sin_port));
        broken.send("x");
        EXPECT_EQ(broken.read_all(), "");
    }
    {
        testing::RawClient next(port);
        next.send("y");
        EXPECT_EQ(next.read_all(), "ok");
    }
    io.stop();
    runner.join();
    EXPECT_EQ(testing::warn_messages(*sink, "test::listener"),
              std::vector<std::string>{
                  fmt::format("Test proxy connection failed (client={}, error=the connection broke)", client_address)});
}

// A connection whose work cannot even be made on its worker (its service or
// the allocation of its frame throws there, after the hand-over) is counted
// out of the listener's live connections all the same: the trim still comes
// once none is live.
TEST(AcceptLoop, ConnectionWhoseWorkCannotBeMadeIsCountedOut) {
    asio::io_context io;
    std::atomic<int> trims{0};
    auto quiet = QuietTrim::make(io.get_executor(), 10ms, [&trims] { ++trims; });
    auto listener = open_tcp_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->local_endpoint().port();
    asio::co_spawn(io,
                   run_accept_loop(
                       *listener, "test::listener", "Test proxy",
                       [](tcp::socket) -> asio::awaitable<void> { throw std::bad_alloc(); }, quiet),
                   asio::detached);
    // What the hand-over throws leaves the loop, as it leaves a worker's.
    std::thread runner([&] {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    });
    {
        testing::RawClient client(port);
        EXPECT_EQ(client.read_all(), "");
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (trims.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    io.stop();
    runner.join();
    EXPECT_EQ(trims.load(), 1) << "the connection stayed counted as live";
}

TEST(ProxyRuntimeWorkers, HandlerThatThrowsCostsItsWorkerOnlyThatHandler) {
    auto sink = std::make_shared<qv::log::CapturingSink>();
    qv::log::ScopedSink scoped(sink);
    ProxyRuntime runtime(1);
    asio::post(runtime.executor(), [] { throw std::runtime_error("a handler broke"); });
    std::promise<void> ran;
    asio::post(runtime.executor(), [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "the worker stopped";
    EXPECT_EQ(testing::warn_messages(*sink, RUNTIME_LOG_TARGET),
              std::vector<std::string>{"proxy worker dropped a failed task (error=a handler broke)"});
}

}  // namespace
}  // namespace qv::network_proxy
