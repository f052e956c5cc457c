#include "quiet_trim.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qv::network_proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every call is made before the context runs, on its single thread, so what
// the timer finds when it fires does not depend on timing.
struct Counted {
    asio::io_context context;
    int trims = 0;
    std::shared_ptr<QuietTrim> quiet = QuietTrim::make(context.get_executor(), 10ms, [this] { ++trims; });

    void run() { context.run_for(200ms); }

    // Ends the one connection still live: exactly one trim follows.
    void close_last_and_expect_one_trim() {
        context.restart();
        quiet->closed();
        run();
        EXPECT_EQ(trims, 1);
    }
};

TEST(QuietTrim, TrimsOnceAfterTheLastConnectionEnds) {
    Counted counted;
    counted.quiet->opened();
    counted.quiet->opened();
    counted.quiet->closed();
    counted.run();
    EXPECT_EQ(counted.trims, 0) << "one connection is still live";
    counted.close_last_and_expect_one_trim();
}

TEST(QuietTrim, ConnectionOpenedInTheQuietPeriodHoldsTheTrimBack) {
    Counted counted;
    counted.quiet->opened();
    counted.quiet->closed();
    counted.quiet->opened();
    counted.run();
    EXPECT_EQ(counted.trims, 0);
    counted.close_last_and_expect_one_trim();
}

TEST(QuietTrim, QuietPeriodsThatOverlapEndInOneTrim) {
    Counted counted;
    for (int i = 0; i < 3; ++i) {
        counted.quiet->opened();
        counted.quiet->closed();
    }
    counted.run();
    EXPECT_EQ(counted.trims, 1);
}

// The pending wait holds the last reference: the context's end destroys it,
// and the trim never runs on a context that is gone.
TEST(QuietTrim, ContextEndingWhileATrimWaitsIsSafe) {
    int trims = 0;
    {
        asio::io_context context;
        auto quiet = QuietTrim::make(context.get_executor(), 1h, [&trims] { ++trims; });
        quiet->opened();
        quiet->closed();
        context.run_for(20ms);
    }
    EXPECT_EQ(trims, 0);
}

}  // namespace
}  // namespace qv::network_proxy
