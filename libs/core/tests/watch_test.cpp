// Contract of the watch: latest value, change waits, subscription, closing.
#include "core/watch.hpp"

#include "core/notify.hpp"
#include "core/runtime.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace {

using namespace asio::experimental::awaitable_operators;
using core::WaitError;
using core::runtime::block_on;

using test_support::settle;

TEST(Watch, ReceiversSeeTheLatestValueAndSkipIntermediateOnes) {
    auto [tx, rx] = core::watch<std::string>("initial");
    EXPECT_EQ(rx.get(), "initial");
    // The value given at creation counts as seen, so a new receiver has nothing to report.
    EXPECT_FALSE(rx.has_changed());
    tx.send("one");
    tx.send("two");
    EXPECT_TRUE(rx.has_changed());
    block_on([&]() -> asio::awaitable<void> {
        // The two sends collapse into one change. The wait returns without a further send and
        // marks the latest value as seen, which is why has_changed() is false afterwards.
        auto r = co_await rx.changed();
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(rx.get(), "two");
        EXPECT_FALSE(rx.has_changed());
    }());
}

TEST(Watch, ChangedWaitsForTheNextSendAndWakesEveryReceiver) {
    auto [tx, rx] = core::watch<int>(0);
    // A copied receiver keeps its own mark of what it has seen, so one send has to wake both.
    auto other = rx;
    block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto woken = std::make_shared<std::atomic<int>>(0);
        for (auto* receiver : {&rx, &other}) {
            // co_spawn gets the lambda itself and not the result of calling it, so the captures
            // live as long as the coroutine does.
            asio::co_spawn(ex, [receiver, woken]() -> asio::awaitable<void> {
                auto r = co_await receiver->changed();
                if (r && receiver->get() == 5) ++*woken;
            }, asio::detached);
        }
        // Lets both tasks reach their wait first; otherwise the send could come before changed()
        // was called and no waiting would be tested.
        co_await settle();
        EXPECT_EQ(woken->load(), 0);
        tx.send(5);
        co_await settle();
        EXPECT_EQ(woken->load(), 2);
    }());
}

TEST(Watch, ASubscriberCountsTheCurrentValueAsSeen) {
    auto [tx, rx] = core::watch<int>(1);
    tx.send(2);
    // Subscribing after the send starts from 2 as already seen, while `rx`, which is older than
    // the send, still has a change pending.
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(late.get(), 2);
    EXPECT_EQ(rx.get_and_mark_seen(), 2);
    EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ADroppedSenderEndsWaitsButKeepsTheLastValue) {
    auto pair = std::make_unique<std::pair<core::WatchSender<int>, core::WatchReceiver<int>>>(core::watch<int>(0));
    auto& rx = pair->second;
    auto result = block_on([&]() -> asio::awaitable<std::expected<void, WaitError>> {
        auto ex = co_await asio::this_coro::executor;
        // The outer optional stays empty until the wait has ended, which tells an unfinished wait
        // from a finished one; value() below throws if it is still empty.
        auto out = std::make_shared<std::optional<std::expected<void, WaitError>>>();
        asio::co_spawn(ex, [&rx, out]() -> asio::awaitable<void> { *out = co_await rx.changed(); }, asio::detached);
        co_await settle();
        {
            // Moved into this block so that the sender is destroyed at its end, directly after the
            // send and before the waiting task is given time to run.
            auto sender = std::move(pair->first);
            sender.send(9);
        }
        co_await settle();
        // The value sent before the sender went still counts as a change.
        EXPECT_EQ(out->value(), (std::expected<void, WaitError>{}));
        // The change to 9 was used up by the first wait, so this one finds nothing new and reports
        // the closing.
        co_return co_await rx.changed();
    }());
    EXPECT_EQ(result.error(), WaitError::closed);
    EXPECT_EQ(rx.get(), 9);
}

TEST(Watch, ACancelledChangeWaitMissesNothing) {
    auto [tx, rx] = core::watch<int>(0);
    core::Notify stop;
    block_on([&]() -> asio::awaitable<void> {
        // Notified ahead of the race while nothing has been sent, so the stop side is the one that
        // can finish and the change wait is cancelled.
        stop.notify_one();
        auto r = co_await (rx.changed() || stop.notified());
        EXPECT_EQ(r.index(), 1u);
        tx.send(3);
        // If the cancelled wait had marked this change as seen or left the receiver stuck, this
        // await would not return.
        auto again = co_await rx.changed();
        EXPECT_TRUE(again.has_value());
        EXPECT_EQ(rx.get(), 3);
    }());
}

} // namespace
