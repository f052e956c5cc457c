// Cost of reading one HTTP/1.1 request head with the listener's head read,
// over an in-memory stream that hands the head out in pieces of a fixed
// size: all at once, or one byte per read as a slow client sends it. The
// head's size grows (1, 8 and 32 KiB) to show how the cost grows with it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http_proxy/http1_io.hpp"
#include "../tests/piece_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace qv::network_proxy;


std::string head_of(std::size_t size) {
    std::string head = "GET http://origin.example/path HTTP/1.1\r\nHost: origin.example\r\n";
    for (int i = 0; head.size() + 64 < size; ++i) {
        head += "X-Pad-" + std::to_string(i) + ": " + std::string(48, 'p') + "\r\n";
    }
    head += "\r\n";
    return head;
}

void BM_ReadRequestHead(benchmark::State& state) {
    const std::string head = head_of(static_cast<std::size_t>(state.range(0)));
    const auto piece = static_cast<std::size_t>(state.range(1));
    asio::io_context io;
    for (auto _ : state) {
        testing::PieceStream stream(io.get_executor(), head, piece);
        boost::beast::flat_buffer buffer(http1::READ_BUFFER_LIMIT);
        http1::RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(HTTP_HEADER_BLOCK_LIMIT));
        boost::system::error_code ec;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { ec = co_await http1::read_request_head(stream, buffer, parser); },
            asio::detached);
        io.restart();
        io.run();
        if (ec || !parser.is_header_done()) {
            state.SkipWithError("the head was not read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

}  // namespace

BENCHMARK(BM_ReadRequestHead)
    ->ArgNames({"head_bytes", "piece"})
    ->ArgsProduct({{1024, 8192, 32768}, {16384, 1}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
