// Contract of Notify: stored permit, waking all current waiters, cancelled waits.
#include "core/notify.hpp"

#include "core/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include <atomic>
#include <memory>

namespace {

using namespace asio::experimental::awaitable_operators;
using core::runtime::block_on;

using test_support::settle;

// Starts `n` waiters on the calling strand; the counter counts those that were notified.
asio::awaitable<std::shared_ptr<std::atomic<int>>> start_waiters(core::Notify& notify, int n) {
    // The waiters run on the caller's executor, and the settle before returning lets them reach
    // their wait, so a notification sent afterwards finds them queued. The Notify is held by
    // reference and must outlive them.
    auto ex = co_await asio::this_coro::executor;
    // Shared, because a detached waiter may still hold the counter after the caller has let go of
    // it.
    auto woken = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < n; ++i) {
        // The lambda is passed uncalled, so co_spawn keeps it and its captures alive for as long
        // as the coroutine runs.
        asio::co_spawn(ex, [&notify, woken]() -> asio::awaitable<void> {
            auto r = co_await notify.notified();
            // A cancelled wait returns an error and is not counted.
            if (r) ++*woken;
        }, asio::detached);
    }
    co_await settle();
    co_return woken;
}

TEST(Notify, NotifyOneWithoutWaitersLeavesOnePermit) {
    core::Notify notify;
    notify.notify_one();
    notify.notify_one();  // permits do not add up
    block_on([&]() -> asio::awaitable<void> {
        // Takes the one stored permit. The waiter started next stays asleep at count 0, which
        // proves that the second notify_one added nothing, and the notify_one after that wakes it.
        auto r = co_await notify.notified();
        EXPECT_TRUE(r.has_value());
        auto woken = co_await start_waiters(notify, 1);
        EXPECT_EQ(woken->load(), 0);
        notify.notify_one();
        co_await settle();
        EXPECT_EQ(woken->load(), 1);
    }());
}

TEST(Notify, NotifyOneWakesOneWaiterPerCall) {
    core::Notify notify;
    block_on([&]() -> asio::awaitable<void> {
        auto woken = co_await start_waiters(notify, 3);
        // Two calls with no suspension between them: the second must pick another waiter although
        // the first one woken has not run yet. Of three waiters two wake, and the third needs its
        // own call.
        notify.notify_one();
        notify.notify_one();
        co_await settle();
        EXPECT_EQ(woken->load(), 2);
        notify.notify_one();
        co_await settle();
        EXPECT_EQ(woken->load(), 3);
    }());
}

TEST(Notify, NotifyWaitersWakesEveryoneWaitingAndStoresNothing) {
    core::Notify notify;
    block_on([&]() -> asio::awaitable<void> {
        auto woken = co_await start_waiters(notify, 4);
        notify.notify_waiters();
        co_await settle();
        EXPECT_EQ(woken->load(), 4);
        // A waiter that arrives after the broadcast must sleep. The notify_one below then wakes
        // it, which shows it was really waiting and had not failed.
        auto later = co_await start_waiters(notify, 1);
        EXPECT_EQ(later->load(), 0);
        notify.notify_one();
        co_await settle();
        EXPECT_EQ(later->load(), 1);
    }());
}

TEST(Notify, AWokenWaiterThatIsCancelledPassesItsWakeUpOn) {
    core::Notify notify;
    block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::cancellation_signal cancel;
        // Empty until the completion handler has run, so a wait that never finished can't be
        // mistaken for one that ended with false.
        auto first = std::make_shared<std::optional<bool>>();
        asio::co_spawn(ex, notify.notified(),
                       asio::bind_cancellation_slot(cancel.slot(), [first](std::exception_ptr, auto r) {
                           *first = r.has_value();
                       }));
        // Puts the first waiter in the queue ahead of the second, so the notification goes to the
        // first.
        co_await settle();
        auto second = co_await start_waiters(notify, 1);
        // The notification wakes the first waiter, which is cancelled before it runs.
        notify.notify_one();
        // Follows notify_one with no co_await in between, so the first waiter can't resume before
        // the cancellation reaches it.
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        // Cancellation wins over the wake-up for the first waiter, and the second one receives the
        // wake-up without another notify_one.
        EXPECT_EQ(*first, std::optional<bool>(false));
        EXPECT_EQ(second->load(), 1);
    }());
}

TEST(Notify, AWokenWaiterThatIsCancelledWithNobodyElseKeepsThePermit) {
    core::Notify notify;
    block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::cancellation_signal cancel;
        auto first = std::make_shared<std::optional<bool>>();
        asio::co_spawn(ex, notify.notified(),
                       asio::bind_cancellation_slot(cancel.slot(), [first](std::exception_ptr, auto r) {
                           *first = r.has_value();
                       }));
        co_await settle();
        // With no other waiter in the queue, the wake-up that the cancelled wait gives back has to
        // turn into a stored permit.
        notify.notify_one();
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        EXPECT_EQ(*first, std::optional<bool>(false));
        // Started after the cancellation and with no further notify_one, so only the returned
        // permit can bring the count to 1.
        auto later = co_await start_waiters(notify, 1);
        EXPECT_EQ(later->load(), 1);
    }());
}

TEST(Notify, ACancelledWaitLeavesAStoredPermit) {
    core::Notify notify;
    core::Notify stop;
    block_on([&]() -> asio::awaitable<void> {
        stop.notify_one();
        // The stop permit is ready, so the first branch wins and the wait on notify is cancelled.
        // That wait must leave the queue, or it could swallow the next notification.
        auto r = co_await (stop.notified() || notify.notified());
        EXPECT_EQ(r.index(), 0u);
        notify.notify_one();
        // The first race used up the stop permit, so only notify can finish this one, hence index
        // 1.
        auto again = co_await (stop.notified() || notify.notified());
        EXPECT_EQ(again.index(), 1u);
    }());
}

} // namespace
