// Contract of the async mutex: mutual exclusion, hand-over to waiters, cancelled locks.
#include "core/async_mutex.hpp"

#include "core/notify.hpp"
#include "core/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include <atomic>

namespace {

using namespace asio::experimental::awaitable_operators;
using core::WaitError;
using core::runtime::block_on;

using test_support::settle;

// The plain `counter` is guarded by nothing but the mutex under test. If two tasks were ever
// inside together, `inside` would show it and an increment could be lost from the expected 16 *
// 200 = 3200.
TEST(AsyncMutex, OnlyOneTaskAtATimeAcrossThreads) {
    core::AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int counter = 0;
    constexpr int k_tasks = 16;
    constexpr int k_rounds = 200;
    core::Notify all_done;
    std::atomic<int> finished{0};
    // The closure is a temporary that lives until `block_on` returns, so what the coroutine
    // reaches through its captures stays valid while it runs. The same holds for the other
    // coroutine lambdas called in place in these tests.
    block_on([&]() -> asio::awaitable<void> {
        for (int t = 0; t < k_tasks; ++t) {
            // Each task on its own strand, so they really run on several threads.
            core::runtime::spawn([&]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                for (int r = 0; r < k_rounds; ++r) {
                    auto guard = co_await mutex.lock();
                    if (!guard) co_return;
                    // `fetch_add` returns the value before the addition, so anything but 0 means
                    // another task was already inside.
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    // The read and the write are split by the suspension below, which gives
                    // another task every chance to slip in between and overwrite the count.
                    int seen = counter;
                    co_await asio::post(ex, asio::use_awaitable);  // hold it across a suspension
                    counter = seen + 1;
                    inside.fetch_sub(1);
                }
                // Only the task that sees 15 before its own addition reaches 16, so the notice is
                // given once, after all the rounds are done.
                if (finished.fetch_add(1) + 1 == k_tasks) all_done.notify_one();
            });
        }
        auto r = co_await all_done.notified();
        EXPECT_TRUE(r.has_value());
    }());
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, k_tasks * k_rounds);
}

// The second `try_lock` fails even though the same code holds the guard, so the mutex is not
// recursive. An explicit `unlock` frees it while the guard object still exists.
TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterUnlock) {
    core::AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    held->unlock();
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, AWaiterGetsTheMutexWhenTheGuardGoes) {
    core::AsyncMutex mutex;
    auto got = block_on([&]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await mutex.lock();
        // Shared ownership keeps the flag alive for the detached task, whose end nobody awaits.
        auto acquired = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex, [&, acquired]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            *acquired = g.has_value();
        }, asio::detached);
        // Gives the spawned task time to reach its lock and park. Without this the flag would be
        // false merely because the task had not started. The guard is then released by moving it
        // into a local whose scope ends at once.
        co_await settle();
        EXPECT_FALSE(acquired->load());
        { auto release = std::move(*held); }
        co_await settle();
        co_return acquired->load();
    }());
    EXPECT_TRUE(got);
}

TEST(AsyncMutex, ACancelledLockNeverHoldsTheMutex) {
    core::AsyncMutex mutex;
    core::Notify stop;
    block_on([&]() -> asio::awaitable<void> {
        auto held = co_await mutex.lock();
        // The notice is given before the race starts, so `notified` can finish at once while the
        // lock attempt finds the mutex held. Index 1 is the right-hand operand of `||`, which then
        // cancels the left.
        stop.notify_one();
        auto r = co_await (mutex.lock() || stop.notified());
        EXPECT_EQ(r.index(), 1u);
    }());
    // The first guard is gone with its task; the cancelled one took nothing.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, AWokenWaiterThatIsCancelledPassesTheMutexOn) {
    core::AsyncMutex mutex;
    auto result = block_on([&]() -> asio::awaitable<std::pair<int, bool>> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await mutex.lock();
        asio::cancellation_signal cancel;
        // Three outcomes are kept apart: empty means the first task never finished, false that it
        // finished without the mutex, true that it got it. They are returned below as -1, 0 and 1.
        auto first = std::make_shared<std::optional<bool>>();
        auto second = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex, [&]() -> asio::awaitable<bool> {
            auto g = co_await mutex.lock();
            co_return g.has_value();
        }, asio::bind_cancellation_slot(cancel.slot(), [first](std::exception_ptr, bool locked) { *first = locked; }));
        // Settling after each spawn fixes the order of the queue: the first waiter is parked
        // before the second asks.
        co_await settle();
        asio::co_spawn(ex, [&, second]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            *second = g.has_value();
        }, asio::detached);
        co_await settle();
        // The unlock wakes the first waiter; it is cancelled before it runs.
        held->unlock();
        // No `co_await` may come between the unlock and this line, or the first waiter could
        // resume as the holder and the hand-over to the second would not be exercised.
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        co_return std::pair<int, bool>{first->has_value() ? (**first ? 1 : 0) : -1, second->load()};
    }());
    EXPECT_EQ(result.first, 0);  // finished, without the mutex
    // The second waiter can only succeed if the first gave up what the unlock had handed it;
    // otherwise the mutex would stay taken by a task that is gone.
    EXPECT_TRUE(result.second);
}

} // namespace
