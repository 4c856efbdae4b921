// Contract of the bounded queue: order, waiting senders, closing, and cancelled waits
// that take nothing.
#include "core/bounded_queue.hpp"

#include "core/notify.hpp"
#include "core/runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace asio::experimental::awaitable_operators;
using core::WaitError;
using core::runtime::block_on;

// Lets other tasks run: a few passes through the executor.
using test_support::settle;

// The capacity is 4, so the fifth `try_send` is refused at once. The error carries the value back,
// so a caller that moved it in does not lose it.
TEST(BoundedQueue, DeliversInOrderAndReportsEmpty) {
    auto [tx, rx] = core::bounded_queue<int>(4);
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
    auto full = tx.try_send(5);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, WaitError::full);
    EXPECT_EQ(full.error().value, 5);
    std::vector<int> got = block_on([&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        for (int i = 0; i < 4; ++i) {
            auto received = co_await rx.receive();
            out.push_back(received.value());
        }
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
    // The sender still exists, so the drained queue reports empty and not closed.
    EXPECT_EQ(rx.try_receive().error(), WaitError::empty);
}

// The value 0 fills the only slot, so the three sends have to wait. Each receive frees the slot
// for the next, and both the delivered values and the order in which the senders finish must
// follow the order of waiting.
TEST(BoundedQueue, SendersWaitForAFreeSlotInTurn) {
    auto [tx, rx] = core::bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(0).has_value());
    std::vector<int> finished;
    std::mutex m;
    auto done = std::make_shared<std::atomic<int>>(0);
    block_on([&]() -> asio::awaitable<void> {
        // Three senders queue up behind the full slot, in order.
        auto ex = co_await asio::this_coro::executor;
        for (int i = 1; i <= 3; ++i) {
            asio::co_spawn(ex, [&, i, done]() -> asio::awaitable<void> {
                auto r = co_await tx.send(i);
                EXPECT_TRUE(r.has_value());
                std::lock_guard lock(m);
                finished.push_back(i);
                ++*done;
            }, asio::detached);
            // Parks this sender before the next is spawned, which is what fixes their order.
            co_await settle();
        }
        EXPECT_EQ(done->load(), 0);
        // Values held by waiting senders do not count towards the size.
        EXPECT_EQ(rx.size(), 1u);
        std::vector<int> got;
        for (int i = 0; i < 4; ++i) {
            auto received = co_await rx.receive();
            got.push_back(received.value());
        }
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
        // The last value can be received before its sender has resumed to record itself; this
        // gives it the time.
        co_await settle();
    }());
    EXPECT_EQ(done->load(), 3);
    EXPECT_EQ(finished, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedQueue, DroppedReceiverClosesTheQueueForSendersAndHandsTheValueBack) {
    auto [tx, rx] = core::bounded_queue<std::string>(1);
    ASSERT_TRUE(tx.try_send("first").has_value());
    // The receiver is moved into the closure so that it can be destroyed inside the coroutine,
    // while the send is waiting.
    auto result = block_on([&, rx = std::move(rx)]() mutable -> asio::awaitable<std::expected<void, core::SendError<std::string>>> {
        auto ex = co_await asio::this_coro::executor;
        // A sender waits on the full queue; the receiver goes away.
        auto pending = std::make_shared<std::optional<std::expected<void, core::SendError<std::string>>>>();
        asio::co_spawn(ex, [&, pending]() -> asio::awaitable<void> { *pending = co_await tx.send("second"); },
                       asio::detached);
        // The send must be parked on the full queue before the receiver goes, or this would only
        // test a send to a queue already closed.
        co_await settle();
        EXPECT_FALSE(pending->has_value());
        { auto gone = std::move(rx); }
        co_await settle();
        co_return pending->value();
    }());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WaitError::closed);
    // The waiting send ends with its own value, although "first" was still in the queue when the
    // receiver went.
    EXPECT_EQ(result.error().value, "second");
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send("third").error().kind, WaitError::closed);
}

TEST(BoundedQueue, ReceiverDrainsWhatIsLeftAfterTheLastSenderGoes) {
    auto [tx, rx] = core::bounded_queue<int>(3);
    {
        // The copy is a second sender on the same queue. Both it and `gone` end with this block,
        // so no sender is left by the time the receives start.
        auto copy = tx;
        ASSERT_TRUE(copy.try_send(1).has_value());
        ASSERT_TRUE(tx.try_send(2).has_value());
        auto gone = std::move(tx);
    }
    block_on([&]() -> asio::awaitable<void> {
        auto first = co_await rx.receive();
        EXPECT_EQ(first.value(), 1);
        auto second = co_await rx.receive();
        EXPECT_EQ(second.value(), 2);
        // Closed is reported only after both remaining elements have been taken.
        auto end = co_await rx.receive();
        EXPECT_EQ(end.error(), WaitError::closed);
    }());
    EXPECT_EQ(rx.try_receive().error(), WaitError::closed);
}

TEST(BoundedQueue, AWaitingReceiverWakesWhenTheLastSenderGoes) {
    auto pair = std::make_unique<std::pair<core::QueueSender<int>, core::QueueReceiver<int>>>(core::bounded_queue<int>(2));
    auto result = block_on([&]() -> asio::awaitable<std::expected<int, WaitError>> {
        auto ex = co_await asio::this_coro::executor;
        // The outer optional says whether the receive has finished, the expected inside it how.
        // Empty after the first settle means the receive is parked on the empty queue.
        auto out = std::make_shared<std::optional<std::expected<int, WaitError>>>();
        asio::co_spawn(ex, [&, out]() -> asio::awaitable<void> { *out = co_await pair->second.receive(); },
                       asio::detached);
        co_await settle();
        EXPECT_FALSE(out->has_value());
        { auto gone = std::move(pair->first); }
        co_await settle();
        co_return out->value();
    }());
    EXPECT_EQ(result.error(), WaitError::closed);
}

TEST(BoundedQueue, ACancelledReceiveLeavesTheElementInTheQueue) {
    auto [tx, rx] = core::bounded_queue<int>(2);
    core::Notify stop;
    block_on([&]() -> asio::awaitable<void> {
        // The receive parks; the other branch wins; then an element arrives.
        stop.notify_one();
        // The queue is empty and the notice already given, so the receive is the branch that gets
        // cancelled.
        auto r = co_await (rx.receive() || stop.notified());
        EXPECT_EQ(r.index(), 1u);
        // Sent after the cancellation: had the abandoned receive kept its place among the waiters,
        // 7 could be handed to it and be missing below.
        EXPECT_TRUE(tx.try_send(7).has_value());
        co_return;
    }());
    EXPECT_EQ(rx.try_receive().value(), 7);

    // The element is there before the race starts, and the other branch still wins.
    ASSERT_TRUE(tx.try_send(8).has_value());
    block_on([&]() -> asio::awaitable<void> {
        stop.notify_one();
        // Both branches can finish here, so either may win.
        auto r = co_await (stop.notified() || rx.receive());
        // If the receive won, it took the 8 properly; it is put back so that the last check holds
        // for both outcomes.
        if (r.index() == 1) {
            EXPECT_EQ(std::get<1>(r).value(), 8);
            EXPECT_TRUE(tx.try_send(8).has_value());
        }
    }());
    EXPECT_EQ(rx.try_receive().value(), 8);
}

TEST(BoundedQueue, RacingReceivesAgainstTimersNeverLoseAnElement) {
    auto [tx, rx] = core::bounded_queue<int>(8);
    constexpr int k_rounds = 2000;
    std::atomic<bool> producing{true};
    // The sender moves into the thread's closure and goes when the thread ends. If an element were
    // lost, the receives would then report closed and end the loop below, rather than wait for
    // ever.
    std::thread producer([&, tx = std::move(tx)]() mutable {
        for (int i = 0; i < k_rounds; ++i) {
            // `try_send` does not wait, so the thread retries the same value while the 8 slots are
            // full.
            while (true) {
                auto r = tx.try_send(i);
                if (r) break;
                std::this_thread::yield();
            }
        }
        producing = false;
    });
    std::vector<int> got = block_on([&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);
        while (out.size() < static_cast<std::size_t>(k_rounds)) {
            // The timeout cycles through 0 to 6 microseconds, so that over the rounds the timer
            // fires before, during and after the arrival of an element.
            timer.expires_after(std::chrono::microseconds(out.size() % 7));
            auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
            // When the timer wins nothing is recorded, so an element taken by the cancelled
            // receive would show up as a gap.
            if (r.index() == 0) {
                auto& v = std::get<0>(r);
                if (!v) break;
                out.push_back(*v);
            }
        }
        co_return out;
    }());
    // Joined before the assertions, because a failing ASSERT returns at once, and destroying a
    // thread that is still joinable ends the process.
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(k_rounds));
    // Equal values at each index rule out loss, duplicates and reordering together.
    for (int i = 0; i < k_rounds; ++i) ASSERT_EQ(got[i], i);
}

TEST(BoundedQueue, ACancelledSendHandsItsValueBackAndTakesNoSlot) {
    auto [tx, rx] = core::bounded_queue<std::string>(1);
    ASSERT_TRUE(tx.try_send("held").has_value());
    core::Notify stop;
    block_on([&]() -> asio::awaitable<void> {
        stop.notify_one();
        // The slot is taken by "held", so the send waits and the notice given beforehand wins.
        auto r = co_await (tx.send("dropped") || stop.notified());
        EXPECT_EQ(r.index(), 1u);
    }());
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_receive().value(), "held");
    // "dropped" must not move in once the slot is freed, which it would if the cancelled send were
    // still queued.
    EXPECT_EQ(rx.try_receive().error(), WaitError::empty);
    EXPECT_TRUE(tx.try_send("next").has_value());
}

TEST(BoundedQueue, ManyProducersOneConsumerUnderBackPressure) {
    auto [tx, rx] = core::bounded_queue<int>(4);
    constexpr int k_producers = 8;
    constexpr int k_each = 500;
    std::vector<int> counts(k_producers, 0);
    // The original sender is moved in so that it can be dropped once each producer has its copy.
    // While it lived, the queue would never close and the receive loop would not end.
    block_on([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int p = 0; p < k_producers; ++p) {
            core::runtime::spawn([p, sender = tx]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < k_each; ++i) {
                    // The value encodes both producer and position: number 42 from producer 3 is 3
                    // * 500 + 42 = 1542, and dividing by 500 gives 3 with remainder 42.
                    auto r = co_await sender.send(p * k_each + i);
                    if (!r) co_return;
                }
            });
        }
        { auto gone = std::move(tx); }
        // Starts at -1 so that position 0 passes the strict comparison below.
        std::vector<int> last(k_producers, -1);
        for (;;) {
            auto v = co_await rx.receive();
            if (!v) break;
            int p = *v / k_each;
            EXPECT_GT(*v % k_each, last[p]);  // each producer's elements stay in order
            last[p] = *v % k_each;
            ++counts[p];
        }
    }());
    // With the positions strictly rising for each producer, a count of 500 means each of its
    // elements arrived exactly once.
    for (int c : counts) EXPECT_EQ(c, k_each);
}

} // namespace

namespace {

// A wake-up given on a runtime worker is resumed on that worker once its current turn
// ends, not by another worker at once: a sender that keeps its thread busy after sending
// still gets its value across, and a ping-pong between two tasks, where each side parks
// right after waking the other, keeps its order over many rounds.
TEST(BoundedQueue, WakeUpsFromWorkersArriveAfterTheWakerBlocksAndKeepTheirOrder) {
    // The first part sends a single value from a task that then blocks its thread for 100 ms, and
    // expects the value to arrive all the same.
    auto [tx, rx] = core::bounded_queue<int>(1);
    auto busy_sender = [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        (void)co_await tx.send(7);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker stays in this turn
    };
    core::runtime::spawn(std::move(busy_sender));
    auto got = block_on([&]() -> asio::awaitable<std::expected<int, WaitError>> { co_return co_await rx.receive(); }());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);

    constexpr int rounds = 2000;
    auto [ping_tx, ping_rx] = core::bounded_queue<int>(1);
    auto [pong_tx, pong_rx] = core::bounded_queue<int>(1);
    // Answers each number with the next one. It owns its two queue ends and returns when either
    // the receive or the send fails, so it finishes once the test's own ends are gone.
    auto echo = [rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable -> asio::awaitable<void> {
        for (;;) {
            auto v = co_await rx.receive();
            if (!v) co_return;
            if (auto sent = co_await tx.send(*v + 1); !sent) co_return;
        }
    };
    core::runtime::spawn(std::move(echo));
    int bad = block_on([&]() -> asio::awaitable<int> {
        int wrong = 0;
        for (int i = 0; i < rounds; ++i) {
            // Gives -1 if the echo side has gone, which fails the check for 0 below just as a
            // wrong answer does.
            if (auto sent = co_await ping_tx.send(2 * i); !sent) co_return -1;
            auto back = co_await pong_rx.receive();
            // Round 5 sends 10 and expects 11. Each round has its own answer, so a stale or
            // skipped one is counted as wrong.
            if (!back || *back != 2 * i + 1) ++wrong;
        }
        co_return wrong;
    }());
    EXPECT_EQ(bad, 0);
}

} // namespace
