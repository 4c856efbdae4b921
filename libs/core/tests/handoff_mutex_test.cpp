// Contract of the hand-off mutex: arrival order, no overtaking of a woken waiter,
// cancelled waits.
#include "core/handoff_mutex.hpp"

#include "core/notify.hpp"
#include "core/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include <atomic>
#include <vector>

namespace {

using namespace asio::experimental::awaitable_operators;
using core::runtime::block_on;
using test_support::settle;

// Runs coroutines against one mutex on a single block_on call and records who gets the lock and
// when. Most tests hold the mutex first, queue waiters behind it with settle() between steps, then
// unlock and let the waiters run. The bodies send their findings out through shared vectors or
// flags, or the coroutine's return value. Three tests end with a try_lock that must succeed, which
// shows that no guard or cancelled waiter still owns the mutex.
TEST(HandOffMutex, WaitersGetTheMutexInArrivalOrder) {
    core::HandOffMutex mutex;
    auto order = block_on([&]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await mutex.lock();
        auto seen = std::make_shared<std::vector<int>>();
        for (int i = 0; i < 6; ++i) {
            asio::co_spawn(ex, [&mutex, seen, i, ex]() -> asio::awaitable<void> {
                auto g = co_await mutex.lock();
                if (!g) co_return;
                co_await asio::post(ex, asio::use_awaitable);  // hold it across a suspension
                seen->push_back(i);
            }, asio::detached);
            // Settling after each spawn lets coroutine i reach its lock call before i + 1 exists,
            // so arrival order is 0 to 5.
            co_await settle();
        }
        held->unlock();
        // Six waiters each suspend once while holding the lock, so the hand-offs need many rounds
        // of the executor; too few would return a short list.
        for (int i = 0; i < 20; ++i) co_await settle();
        co_return *seen;
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(HandOffMutex, ALaterLockCannotOvertakeAWokenWaiter) {
    core::HandOffMutex mutex;
    auto result = block_on([&]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await mutex.lock();
        auto seen = std::make_shared<std::vector<int>>();
        asio::co_spawn(ex, [&mutex, seen]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            if (g) seen->push_back(1);
        }, asio::detached);
        co_await settle();
        // The unlock hands the mutex over before the waiter has run: a newcomer, by
        // try_lock or by lock, finds it taken.
        held->unlock();
        EXPECT_FALSE(mutex.try_lock().has_value());
        asio::co_spawn(ex, [&mutex, seen]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            if (g) seen->push_back(2);
        }, asio::detached);
        for (int i = 0; i < 10; ++i) co_await settle();
        co_return *seen;
    }());
    EXPECT_EQ(result, (std::vector<int>{1, 2}));
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(HandOffMutex, ACancelledWaiterTakesNothingAndLeavesTheQueue) {
    core::HandOffMutex mutex;
    core::Notify stop;
    block_on([&]() -> asio::awaitable<void> {
        auto held = co_await mutex.lock();
        // Notified before anyone waits, so the test relies on the notification being kept until
        // notified() is awaited below.
        stop.notify_one();
        // The || operator cancels the losing side; index 1 means stop won and the lock wait was
        // cancelled.
        auto r = co_await (mutex.lock() || stop.notified());
        EXPECT_EQ(r.index(), 1u);
    }());
    // The guard in held died with the coroutine, so only a leftover of the cancelled wait could
    // keep the mutex taken.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(HandOffMutex, AWaiterHandedTheMutexAndCancelledBeforeItRunsHandsItOn) {
    core::HandOffMutex mutex;
    auto result = block_on([&]() -> asio::awaitable<std::pair<int, bool>> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await mutex.lock();
        asio::cancellation_signal cancel;
        auto first = std::make_shared<std::optional<bool>>();
        auto second = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex, [&]() -> asio::awaitable<bool> {
            auto g = co_await mutex.lock();
            co_return g.has_value();
        }, asio::bind_cancellation_slot(cancel.slot(), [first](std::exception_ptr, bool locked) { *first = locked; }));
        co_await settle();
        asio::co_spawn(ex, [&, second]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            *second = g.has_value();
        }, asio::detached);
        co_await settle();
        held->unlock();
        // No suspension between unlock and emit: the first waiter already owns the mutex but has
        // not resumed when the cancellation reaches it.
        cancel.emit(asio::cancellation_type::terminal);
        for (int i = 0; i < 5; ++i) co_await settle();
        // Folds three outcomes into an int: -1 never completed, 0 completed without the lock, 1
        // got it.
        co_return std::pair<int, bool>{first->has_value() ? (**first ? 1 : 0) : -1, second->load()};
    }());
    EXPECT_EQ(result.first, 0);
    EXPECT_TRUE(result.second);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

} // namespace
