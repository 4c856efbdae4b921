// ActivityReader stamps the activity record on every read that delivers bytes: the time
// of the read and whether a line is still arriving; reads that deliver nothing stamp
// nothing. The foreground guard counts and signals.
#include "gateway/activity.hpp"

#include "gateway_fakes.hpp"

#include "test_support/asio.hpp"

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Reads from one end of a connected socket pair while the test writes to the other. The fake clock
// moves by known steps before the reads, so the stamps can be compared exactly.
TEST(ActivityReader, StampsReadsAndWhetherALineIsPartwayIn) {
    (void)gateway::activity_epoch::epoch();
    asio::io_context io;
    asio::local::stream_protocol::socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    auto halves = gw_net::socket_halves(std::move(ours));
    auto activity = std::make_shared<gateway::ConnActivity>();
    auto clock = std::make_shared<gateway_test::FakeClock>();
    gateway::ActivityReader reader(std::move(halves.read), activity, clock);
    // Larger than either piece written below, so one read can take a whole piece.
    char buf[64];
    // Runs the io_context until one read has finished and returns its error and byte count.
    auto read = [&] {
        return test_support::run(io, [&]() -> asio::awaitable<gw_net::IoResult> {
            co_return co_await reader.async_read_some(asio::buffer(buf), 0);
        }());
    };

    // 0 means that nothing has been read yet. Real stamps start at 1, so the two cannot be
    // confused.
    EXPECT_EQ(activity->last_read_ms.load(), 0u);
    clock->advance(1500ms);
    asio::write(theirs, asio::buffer(std::string("{\"id\":1,")));
    // The 8 bytes hold no newline, so the line counts as still arriving.
    EXPECT_EQ(std::get<1>(read()), 8u);
    const auto first = activity->last_read_ms.load();
    EXPECT_EQ(first, gateway::activity_stamp(clock->now()));
    EXPECT_TRUE(activity->mid_line.load());

    clock->advance(250ms);
    asio::write(theirs, asio::buffer(std::string("\"result\":2}\n")));
    // These 12 bytes end in the newline that completes the line, which clears mid_line.
    EXPECT_EQ(std::get<1>(read()), 12u);
    EXPECT_EQ(activity->last_read_ms.load(), first + 250);
    EXPECT_FALSE(activity->mid_line.load());
    EXPECT_EQ(gateway::millis_since_read(*activity, clock->now() + 40ms), 40u);

    // The end of the stream changes nothing.
    theirs.close();
    // Moves the clock so that a stamp made at the end of the stream would show up as a changed
    // value.
    clock->advance(1s);
    auto [ec, n] = read();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(activity->last_read_ms.load(), first + 250);
    EXPECT_FALSE(activity->mid_line.load());
}

// The added one keeps a stamp at or before the epoch apart from the 0 of a connection that has
// read nothing: 1234 ms after it gives 1235.
TEST(ActivityStamp, IsOneBeforeTheEpochAndCountsMillisecondsPlusOneAfter) {
    auto epoch = gateway::activity_epoch::epoch();
    EXPECT_EQ(gateway::activity_stamp(epoch - 5s), 1u);
    EXPECT_EQ(gateway::activity_stamp(epoch), 1u);
    EXPECT_EQ(gateway::activity_stamp(epoch + 1234ms), 1235u);
}

TEST(Foreground, CountsWhileHeldAndSignalsIdleThenChanged) {
    auto activity = std::make_shared<gateway::ConnActivity>();
    auto idle_generation = activity->idle.generation();
    {
        // Two guards overlap to show that holds are counted, not just flagged; both are released
        // at the end of the block.
        gateway::Foreground a(activity);
        gateway::Foreground b(activity);
        EXPECT_EQ(activity->foreground.load(), 2u);
    }
    EXPECT_EQ(activity->foreground.load(), 0u);
    // Only a change is checked, since the number of steps the generation takes is not what matters
    // here.
    EXPECT_NE(activity->idle.generation(), idle_generation);
    // `changed` keeps a permit for the serving loop.
    asio::io_context io;
    auto woke = test_support::run(io, [&]() -> asio::awaitable<bool> {
        auto notified = co_await activity->changed.notified();
        co_return notified.has_value();
    }());
    EXPECT_TRUE(woke);
}

} // namespace
