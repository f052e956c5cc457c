#include "network_proxy/mitm_inspect.hpp"

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "coroutine_warnings.hpp"
#include "base/log.hpp"
#include "body_helpers.hpp"

namespace qv::network_proxy {
namespace {

using testing::ChunkBody;
using testing::read_all;
using testing::run_sync;

struct SizeCase {
    std::string name;
    std::vector<std::string> chunks;
    std::uint64_t max_body_bytes;
    std::string line_tail;
    friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }
};

class InspectSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(InspectSizes, PassesEveryByteAndWritesOneLine) {
    const SizeCase& c = GetParam();
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped(sink);
    BodyReaderPtr body =
        inspect_body(std::make_unique<ChunkBody>(c.chunks), c.max_body_bytes, {"api.example.com", "POST", "/up"});
    std::string expected;
    for (const auto& chunk : c.chunks) expected += chunk;
    // Two end reports: still one line.
    EXPECT_EQ(run_sync(read_all(*body, 2)).value(), expected);
    EXPECT_EQ(sink->messages(),
              std::vector<std::string>{"MITM inspected request body (host=api.example.com, method=POST, path=/up, " +
                                       c.line_tail});
    EXPECT_EQ(sink->records()[0].level, log::Level::Info);
    EXPECT_EQ(sink->records()[0].target, MITM_LOG_TARGET);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InspectSizes,
    ::testing::Values(SizeCase{"empty", {}, 5, "body_len=0, truncated=false)"},
                      SizeCase{"exactly_limit", {"ab", "cde"}, 5, "body_len=5, truncated=false)"},
                      SizeCase{"one_over", {"ab", "", "cdef"}, 5, "body_len=6, truncated=true)"},
                      SizeCase{"zero_limit", {"x"}, 0, "body_len=1, truncated=true)"}),
    [](const auto& info) { return info.param.name; });

TEST(Inspect, ResponseLineNamesTheStatus) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped(sink);
    for (unsigned status : {404u, 299u}) {
        BodyReaderPtr body = inspect_response_body(std::make_unique<ChunkBody>(std::vector<std::string>{"abc"}), 10,
                                                   {"api.example.com:8443", "GET", "/x", status});
        run_sync(read_all(*body));
    }
    EXPECT_EQ(sink->messages(),
              (std::vector<std::string>{
                  "MITM inspected response body (host=api.example.com:8443, method=GET, path=/x, status=404 Not "
                  "Found, body_len=3, truncated=false)",
                  "MITM inspected response body (host=api.example.com:8443, method=GET, path=/x, status=299 "
                  "<unknown status code>, body_len=3, truncated=false)"}));
}

// GET, HEAD, 204, 304: nothing is read, and the line is written all the same.
TEST(Inspect, MessageWithoutBodyWritesItsLineAtOnce) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped(sink);
    EXPECT_EQ(inspect_body(nullptr, 0, {"api.example.com", "GET", "/x"}), nullptr);
    EXPECT_EQ(inspect_response_body(nullptr, 0, {"api.example.com", "GET", "/x", 304}), nullptr);
    EXPECT_EQ(sink->messages(),
              (std::vector<std::string>{
                  "MITM inspected request body (host=api.example.com, method=GET, path=/x, body_len=0, "
                  "truncated=false)",
                  "MITM inspected response body (host=api.example.com, method=GET, path=/x, status=304 Not "
                  "Modified, body_len=0, truncated=false)"}));
}

TEST(Inspect, ErrorOrDropWritesNothingAndTrailersPassThrough) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scoped(sink);
    BodyReaderPtr failing = inspect_response_body(
        std::make_unique<ChunkBody>(std::vector<std::string>{"abc"}, "connection reset"), 10, {"h", "GET", "/", 200});
    auto read = run_sync(read_all(*failing));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "connection reset");

    {
        BodyReaderPtr dropped =
            inspect_body(std::make_unique<ChunkBody>(std::vector<std::string>{"abcdef"}), 10, {"h", "PUT", "/"});
        char buffer[2];
        ASSERT_EQ(run_sync(dropped->read_some(boost::asio::buffer(buffer))).value(), 2u);
    }
    EXPECT_TRUE(sink->messages().empty());

    boost::beast::http::fields trailers;
    trailers.set("grpc-status", "0");
    BodyReaderPtr with_trailers = inspect_response_body(
        std::make_unique<ChunkBody>(std::vector<std::string>{"ab"}, std::nullopt, trailers), 10, {"h", "GET", "/", 200});
    run_sync(read_all(*with_trailers));
    EXPECT_EQ(with_trailers->trailers()["grpc-status"], "0");
    EXPECT_NE(sink->messages().back().find("body_len=2,"), std::string::npos);
    EXPECT_EQ(inspect_body(nullptr, 1, {}), nullptr);
}

}  // namespace
}  // namespace qv::network_proxy
