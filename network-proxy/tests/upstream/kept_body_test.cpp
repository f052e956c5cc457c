// The request body that a request sent again takes over: what is kept of it
// while a reused HTTP/2 connection may still refuse the request, and when it
// can go again whole.

#include <array>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "upstream/http2.hpp"
#include "upstream/resend.hpp"
#include "../test_support.hpp"
#include "coroutine_warnings.hpp"
#include "upstream_test_support.hpp"

namespace qv::network_proxy {
namespace {

using namespace testing;
using upstream::KeptBody;

// What the session reads of a body at a time.
constexpr std::size_t CHUNK = upstream::BODY_CHUNK;

struct KeptCase {
    const char* name;
    std::uint64_t size;  // of the body
    int reads;           // reads of CHUNK by the first attempt
    std::size_t sent;    // of what it read, handed to its connection
    bool answer_began;   // an answer to the first attempt began
    bool refused;        // the origin did not process the request (else it may have)
    bool handed;         // the second attempt takes the body over
};

constexpr std::size_t BOUND = upstream::RESEND_SENT_BOUND;

const KeptCase KEPT_CASES[] = {
    {"RefusedBeforeAnyOfItWent", 1 << 20, 1, 0, false, true, true},
    // An origin with nginx's stream window, whose refusal came once the
    // window was spent: two reads are in the proxy's hands.
    {"RefusedOnceTheBoundWent", 1 << 20, 2, BOUND, false, true, true},
    {"RefusedWholeWithinTheBound", 40000, 2, 40000, false, true, true},
    {"RefusedPastTheBound", 1 << 20, 2, BOUND + 1, false, true, false},
    {"ReadFarAheadOfWhatWent", 1 << 20, 3, BOUND, false, true, false},
    {"RefusedAfterItsAnswerBegan", 1 << 20, 1, 0, true, true, false},
    {"MaybeProcessedWithNothingRead", 1 << 20, 0, 0, false, false, true},
    {"MaybeProcessedAfterARead", 1 << 20, 1, 0, false, false, false},
};

// For each case the first attempt reads and sends as the case says; the
// second, when it takes the body over, reads it to its end and has it whole,
// though its own answer begins after its first read (an origin may answer
// before it has read the body).
TEST(KeptBodyTest, BodyGoesAgainWholeOrNotAtAll) {
    for (const auto& c : KEPT_CASES) {
        SCOPED_TRACE(c.name);
        auto run = [&]() -> asio::awaitable<void> {
            KeptBody kept(std::make_unique<GeneratedBody>(c.size), true);
            std::vector<char> buffer(CHUNK);
            for (int i = 0; i < c.reads; ++i) {
                auto got = co_await kept.read_some(1, asio::buffer(buffer));
                EXPECT_TRUE(got);
            }
            // The session hands DATA over a frame at a time.
            for (std::size_t sent = 0; sent < c.sent;) {
                const std::size_t frame = std::min(upstream::DATA_PAYLOAD, c.sent - sent);
                kept.sent(1, frame);
                sent += frame;
            }
            if (c.answer_began) kept.stop_keeping(1);
            const bool handed = co_await kept.hand_over(2, c.refused);
            EXPECT_EQ(handed, c.handed);
            if (!handed) co_return;
            Sha256 sha;
            std::uint64_t size = 0;
            for (int reads = 0;; ++reads) {
                if (reads == 1) kept.stop_keeping(2);
                auto got = co_await kept.read_some(2, asio::buffer(buffer));
                EXPECT_TRUE(got) << got.error().full_chain();
                if (!got || *got == 0) break;
                sha.update(buffer.data(), *got);
                size += *got;
            }
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(sha.hex(), generated_sha(c.size));
            // The first attempt's stream may still ask for the body.
            auto late = co_await kept.read_some(1, asio::buffer(buffer));
            EXPECT_FALSE(late);
        };
        run_sync(run());
    }
}

// A body whose read waits until `release` is cancelled, then throws.
class ThrowingBody final : public BodyReader {
public:
    explicit ThrowingBody(asio::steady_timer& release) : release_(release) {}
    asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer) override {
        co_await release_.async_wait(use_tuple);
        throw std::runtime_error("body read threw");
    }

private:
    asio::steady_timer& release_;
};

// A read of the first attempt that throws leaves no read under way: a
// hand-over that waits for it, or comes after it, ends, and the body,
// whose state is unknown, goes nowhere.
TEST(KeptBodyTest, ReadThatThrowsEndsTheWaitOfAHandOver) {
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "thrown before the hand-over" : "thrown while the hand-over waits");
        auto run = [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer release(executor, asio::steady_timer::time_point::max());
            KeptBody kept(std::make_unique<ThrowingBody>(release), true);
            bool threw = false;
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    std::array<char, 100> buffer;
                    try {
                        (void)co_await kept.read_some(1, asio::buffer(buffer));
                    } catch (const std::runtime_error&) {
                        threw = true;
                    }
                },
                asio::detached);
            // The read is under way.
            co_await asio::post(executor, asio::use_awaitable);
            // Runs once the hand-over below waits, or before it.
            asio::post(executor, [&] { release.cancel(); });
            if (before) {
                while (!threw) co_await asio::post(executor, asio::use_awaitable);
            }
            const bool handed = co_await kept.hand_over(2, true);
            EXPECT_FALSE(handed);
            EXPECT_TRUE(threw);
        };
        run_sync(run(), std::chrono::seconds(10));
    }
}

}  // namespace
}  // namespace qv::network_proxy
