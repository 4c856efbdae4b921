// The single-flight table on the runtime: one lock per key while a handle is held, a new
// one after the handles drop, dead entries swept when a lock is made; and a refresh that
// runs once for concurrent callers, outlives a caller that stops waiting, rethrows in its
// caller when it threw and fails the caller with the task's error when it was cancelled.
#include "gw_oauth/refresh.hpp"

#include <core/runtime.hpp>

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/system_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using gw_oauth::SingleFlight;
using namespace std::chrono_literals;

TEST(SingleFlightLocks, OneLockWhileHeldANewOneAfterAndDeadKeysSwept) {
    SingleFlight table;
    auto first = table.lock_for("a");
    auto second = table.lock_for("a");
    EXPECT_EQ(first, second);
    auto other = table.lock_for("b");
    EXPECT_NE(first, other);
    EXPECT_EQ(table.entry_count(), 2u);

    std::weak_ptr<core::AsyncMutex> old = first;
    first.reset();
    second.reset();
    other.reset();
    EXPECT_EQ(table.entry_count(), 2u);  // swept lazily, not at release
    EXPECT_TRUE(old.expired());  // the table kept nothing alive
    auto again = table.lock_for("a");
    ASSERT_TRUE(again);
    EXPECT_EQ(table.entry_count(), 1u);  // "b" went when the new lock was made
    EXPECT_EQ(table.lock_for("a"), again);

    // Two callers on the runtime at once get the same lock, and the lock excludes.
    auto both = core::runtime::block_on([](SingleFlight& t) -> asio::awaitable<bool> {
        auto x = t.lock_for("c");
        auto y = t.lock_for("c");
        auto guard = co_await x->lock();
        const bool excluded = guard.has_value() && !y->try_lock().has_value();
        co_return x == y && excluded;
    }(table));
    EXPECT_TRUE(both);
}

struct Counter {
    std::atomic<int> refreshes{0};
    std::atomic<int> stored{0};  // the "store": 0 needs a refresh, otherwise the new value
};

using Steps = SingleFlight::Steps<int, std::string>;

std::string k_refresh_cancelled(std::string why) { return "the token refresh was cancelled: " + why; }

asio::awaitable<std::expected<int, std::string>> slow_refresh(Counter* counter, std::chrono::milliseconds pause) {
    ++counter->refreshes;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    counter->stored = 42;
    co_return 42;
}

Steps steps_for(Counter* counter, std::chrono::milliseconds pause) {
    return Steps{[counter]() -> std::expected<int, std::string> { return counter->stored.load(); },
                 [](const int& value) { return value == 0; },
                 [counter, pause](int) { return slow_refresh(counter, pause); }, k_refresh_cancelled, "cancelled"};
}

TEST(SingleFlightRefresh, ConcurrentCallersShareOneRefresh) {
    SingleFlight table;
    Counter counter;
    auto one = std::async(std::launch::async, [&] { return core::runtime::block_on(table.refresh("k", steps_for(&counter, 200ms))); });
    auto two = std::async(std::launch::async, [&] { return core::runtime::block_on(table.refresh("k", steps_for(&counter, 200ms))); });
    EXPECT_EQ(one.get(), 42);
    EXPECT_EQ(two.get(), 42);
    EXPECT_EQ(counter.refreshes.load(), 1);
    // Another key refreshes on its own.
    Counter elsewhere;
    EXPECT_EQ(core::runtime::block_on(table.refresh("other", steps_for(&elsewhere, 1ms))), 42);
    EXPECT_EQ(elsewhere.refreshes.load(), 1);
}

TEST(SingleFlightRefresh, TheRefreshOutlivesACallerThatStopsWaiting) {
    SingleFlight table;
    Counter counter;
    // The caller gives up after 50 ms; the refresh takes 300 ms and still stores.
    auto gave_up = core::runtime::block_on([](SingleFlight& t, Counter* c) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, 50ms);
        auto refreshing = t.refresh("k", steps_for(c, 300ms));
        auto result = co_await (std::move(refreshing) || timer.async_wait(asio::use_awaitable));
        co_return result.index() == 1;
    }(table, &counter));
    EXPECT_TRUE(gave_up);
    // The next caller waits for the lock the refresh still holds and finds the result.
    EXPECT_EQ(core::runtime::block_on(table.refresh("k", steps_for(&counter, 300ms))), 42);
    EXPECT_EQ(counter.refreshes.load(), 1);
}

TEST(SingleFlightRefresh, ARefreshThatThrowsRethrowsInItsCallerAndOneCancelledFailsIt) {
    SingleFlight table;
    Steps throwing{[]() -> std::expected<int, std::string> { return 0; }, [](const int&) { return true; },
                   [](int) -> asio::awaitable<std::expected<int, std::string>> {
                       throw std::runtime_error("refresh broke");
                       co_return 0;
                   },
                   k_refresh_cancelled, "cancelled"};
    EXPECT_THROW(core::runtime::block_on(table.refresh("k", throwing)), std::runtime_error);
    // The lock was released with the task: the next refresh runs.
    Counter counter;
    EXPECT_EQ(core::runtime::block_on(table.refresh("k", steps_for(&counter, 1ms))), 42);

    // A task whose wait was cancelled under it fails its caller with the task's error.
    const std::string aborted = asio::system_error(asio::error::operation_aborted).what();
    Steps aborting{[]() -> std::expected<int, std::string> { return 0; }, [](const int&) { return true; },
                   [](int) -> asio::awaitable<std::expected<int, std::string>> {
                       throw asio::system_error(asio::error::operation_aborted);
                       co_return 0;
                   },
                   k_refresh_cancelled, "cancelled"};
    EXPECT_EQ(core::runtime::block_on(table.refresh("k", aborting)),
              std::unexpected("the token refresh was cancelled: " + aborted));
}

TEST(SingleFlightRefresh, AValueThatNeedsNoRefreshOrFailsToReadIsReturned) {
    SingleFlight table;
    Counter counter;
    counter.stored = 7;
    EXPECT_EQ(core::runtime::block_on(table.refresh("k", steps_for(&counter, 1ms))), 7);
    Steps failing{[]() -> std::expected<int, std::string> { return std::unexpected(std::string("gone")); },
                  [](const int&) { return true; }, [](int) { return slow_refresh(nullptr, 1ms); }, k_refresh_cancelled, "cancelled"};
    EXPECT_EQ(core::runtime::block_on(table.refresh("k", failing)), std::unexpected(std::string("gone")));
    EXPECT_EQ(counter.refreshes.load(), 0);
}

} // namespace
