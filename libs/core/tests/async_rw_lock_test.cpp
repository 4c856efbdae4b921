// Contract of the async read-write lock: shared readers, an exclusive writer, a waiting
// writer keeping later readers out, and cancelled waits that take nothing.
#include "core/async_rw_lock.hpp"

#include "core/notify.hpp"
#include "core/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include <atomic>
#include <string>
#include <vector>

namespace {

using namespace asio::experimental::awaitable_operators;
using core::runtime::block_on;
using test_support::settle;

// Two read guards are held at once, and the writer is checked after each release: it must still
// wait after the first and enter only after the second.
TEST(AsyncRwLock, ReadersShareAndAWriterWaitsForAllOfThem) {
    core::AsyncRwLock lock;
    block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto a = co_await lock.read();
        auto b = co_await lock.read();
        EXPECT_TRUE(a && b);
        EXPECT_FALSE(lock.try_write().has_value());
        auto wrote = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex, [&, wrote]() -> asio::awaitable<void> {
            auto w = co_await lock.write();
            *wrote = w.has_value();
        }, asio::detached);
        // The writer has to be parked before the check, so that false means it is waiting and not
        // that it has yet to run.
        co_await settle();
        EXPECT_FALSE(wrote->load());
        a->unlock();
        co_await settle();
        EXPECT_FALSE(wrote->load());
        b->unlock();
        co_await settle();
        EXPECT_TRUE(wrote->load());
    }());
    // The writer's guard ended with its coroutine, so an exclusive lock is free again.
    EXPECT_TRUE(lock.try_write().has_value());
}

// A writer that waits behind a reader is served before readers that came after it, and
// those readers enter together once it is done.
TEST(AsyncRwLock, AWaitingWriterGoesBeforeLaterReaders) {
    core::AsyncRwLock lock;
    auto order = block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto first = co_await lock.read();
        auto log = std::make_shared<std::vector<std::string>>();
        asio::co_spawn(ex, [&, log]() -> asio::awaitable<void> {
            auto w = co_await lock.write();
            log->push_back("writer in");
            // The writer keeps the lock across a suspension, so a reader let in too early would
            // log its entry between "writer in" and "writer out".
            co_await settle();
            log->push_back("writer out");
        }, asio::detached);
        co_await settle();
        // Only a reader holds the lock here, so another could share it; the refusal comes from the
        // writer that is waiting.
        EXPECT_FALSE(lock.try_read().has_value());
        for (int i = 0; i < 2; ++i) {
            asio::co_spawn(ex, [&, log]() -> asio::awaitable<void> {
                auto r = co_await lock.read();
                log->push_back("reader in");
                // Each reader holds its guard through a longer settle than the 40 used after the
                // release below, so both are still inside when `try_write` is checked. The settle
                // of 100 after that lets them finish before the log is copied.
                co_await settle(60);
            }, asio::detached);
        }
        co_await settle();
        // Logged before the unlock, so this entry comes first even if the writer resumes promptly.
        log->push_back("first out");
        first->unlock();
        co_await settle(40);
        // Both late readers hold the lock at once now.
        EXPECT_FALSE(lock.try_write().has_value());
        co_await settle(100);
        co_return *log;
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"first out", "writer in", "writer out", "reader in", "reader in"}));
}

// The initial read guard is held throughout. The later reader is therefore kept out by the waiting
// writer alone, and must get in as soon as that writer is cancelled, without any unlock.
TEST(AsyncRwLock, ACancelledWriterLetsWaitingReadersIn) {
    core::AsyncRwLock lock;
    core::Notify stop;
    block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await lock.read();
        asio::cancellation_signal cancel;
        // Empty until the writer's task completes, so comparing it with an optional holding false
        // proves both that the task ended and that it took no lock.
        auto writer_done = std::make_shared<std::optional<bool>>();
        asio::co_spawn(ex, [&]() -> asio::awaitable<bool> {
            auto w = co_await lock.write();
            co_return w.has_value();
        }, asio::bind_cancellation_slot(cancel.slot(), [writer_done](std::exception_ptr, bool got) { *writer_done = got; }));
        co_await settle();
        auto reader = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex, [&, reader]() -> asio::awaitable<void> {
            auto r = co_await lock.read();
            *reader = r.has_value();
        }, asio::detached);
        co_await settle();
        // Shows that the reader really is queued behind the writer; without this the later success
        // would say nothing about the cancellation.
        EXPECT_FALSE(reader->load());
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        EXPECT_EQ(*writer_done, std::optional<bool>(false));
        EXPECT_TRUE(reader->load());
    }());
    EXPECT_TRUE(lock.try_write().has_value());
}

TEST(AsyncRwLock, ACancelledReadNeverHoldsTheLock) {
    core::AsyncRwLock lock;
    core::Notify stop;
    block_on([&]() -> asio::awaitable<void> {
        auto held = co_await lock.write();
        // The notice is already there when the race begins, so the right-hand branch wins while
        // the read waits behind the held writer.
        stop.notify_one();
        auto r = co_await (lock.read() || stop.notified());
        EXPECT_EQ(r.index(), 1u);
    }());
    // A read share left behind by the cancelled wait would make this exclusive attempt fail.
    EXPECT_TRUE(lock.try_write().has_value());
}

TEST(AsyncRwLock, WritersExcludeEachOtherAcrossThreads) {
    core::AsyncRwLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int counter = 0;
    constexpr int k_tasks = 8;
    constexpr int k_rounds = 100;
    core::Notify all_done;
    std::atomic<int> finished{0};
    block_on([&]() -> asio::awaitable<void> {
        for (int t = 0; t < k_tasks; ++t) {
            core::runtime::spawn([&, t]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                for (int r = 0; r < k_rounds; ++r) {
                    // Tasks and rounds alternate between writing and reading. Over 100 rounds each
                    // task writes 50 times, so 8 tasks give the 400 increments expected at the
                    // end.
                    if ((t + r) % 2 == 0) {
                        auto w = co_await lock.write();
                        if (!w) co_return;
                        // A writer counts as 100 and a reader as 1. With 8 tasks the readers can
                        // never add up to 100, so a reader that sees 100 or more has met a writer,
                        // while a writer must see exactly 0.
                        if (inside.fetch_add(100) != 0) ++overlaps;
                        // Reading here and writing after the suspension would lose increments if
                        // two writers overlapped.
                        int seen = counter;
                        co_await asio::post(ex, asio::use_awaitable);
                        counter = seen + 1;
                        inside.fetch_sub(100);
                    } else {
                        auto g = co_await lock.read();
                        if (!g) co_return;
                        if (inside.fetch_add(1) >= 100) ++overlaps;
                        co_await asio::post(ex, asio::use_awaitable);
                        inside.fetch_sub(1);
                    }
                }
                if (finished.fetch_add(1) + 1 == k_tasks) all_done.notify_one();
            });
        }
        auto r = co_await all_done.notified();
        EXPECT_TRUE(r.has_value());
    }());
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, k_tasks * k_rounds / 2);
}

} // namespace
