// select(): the first branch with a value wins, the others are cancelled and take
// nothing, a cancelled select cancels every branch, and an escaping exception comes back.
#include "core/select.hpp"

#include "core/bounded_queue.hpp"
#include "core/notify.hpp"
#include "core/runtime.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using core::runtime::block_on;
using namespace std::chrono_literals;

// Turns a failed receive, such as a cancelled one, into an empty optional, which select() treats
// as a branch without a value and so never as the winner.
asio::awaitable<std::optional<std::string>> take(core::QueueReceiver<std::string>& rx) {
    auto v = co_await rx.receive();
    if (!v) co_return std::nullopt;
    co_return *v;
}

// Gives `text` once `d` has passed. as_tuple hands the cancellation over as an error code, so a
// losing timer ends empty instead of throwing into select(). `text` is taken by value because the
// coroutine starts later, when the caller's temporary is gone.
asio::awaitable<std::optional<std::string>> after(std::chrono::milliseconds d, std::string text) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer t(executor, d);
    auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return text;
}

// Ends without a value even if it is notified, so it can take part in a select but not win it.
asio::awaitable<std::optional<std::string>> never(core::Notify& n) {
    (void)co_await n.notified();
    co_return std::nullopt;
}

TEST(Select, FirstReadyBranchWinsAndTheOthersTakeNothing) {
    auto [tx1, rx1] = core::bounded_queue<std::string>(4);
    auto [tx2, rx2] = core::bounded_queue<std::string>(4);
    ASSERT_TRUE(tx1.try_send("a").has_value());
    ASSERT_TRUE(tx2.try_send("b").has_value());
    // The closure is a temporary that lives until block_on returns, which keeps its captured
    // references usable while the coroutine runs.
    auto got = block_on([&]() -> asio::awaitable<std::vector<core::Selected<std::string>>> {
        std::vector<asio::awaitable<std::optional<std::string>>> branches;
        // Calling take() only creates the coroutine; nothing is received until select() starts the
        // branches.
        branches.push_back(take(rx1));
        branches.push_back(take(rx2));
        branches.push_back(after(10s, "late"));
        co_return co_await core::select(std::move(branches));
    }());
    ASSERT_EQ(got.size(), 1u);
    // The index is the branch's position in the vector. Both queues had an element ready, and the
    // earlier position won.
    EXPECT_EQ(got[0].index, 0u);
    EXPECT_EQ(got[0].value, "a");
    // The losing queue kept its element; the timer was cancelled (the wait did not last 10 s).
    EXPECT_EQ(rx2.size(), 1u);
}

TEST(Select, WaitsForTheFirstBranchThatEndsWithAValue) {
    core::Notify idle;
    auto got = block_on([&]() -> asio::awaitable<std::vector<core::Selected<std::string>>> {
        std::vector<asio::awaitable<std::optional<std::string>>> branches;
        branches.push_back(never(idle));
        branches.push_back(after(50ms, "slow"));
        branches.push_back(after(1ms, "fast"));
        co_return co_await core::select(std::move(branches));
    }());
    ASSERT_EQ(got.size(), 1u);
    // The winner was pushed last, at position 2: the 1 ms timer ends before the 50 ms one, and the
    // branch ahead of both never gives a value.
    EXPECT_EQ(got[0].value, "fast");
}

TEST(Select, CancellingTheSelectCancelsEveryBranch) {
    using namespace asio::experimental::awaitable_operators;
    core::Notify idle;
    auto [tx, rx] = core::bounded_queue<std::string>(4);
    auto r = block_on([&]() -> asio::awaitable<std::variant<std::size_t, std::optional<std::string>>> {
        // Nobody notifies `idle` or sends to the queue during the race, so this select can end
        // only by being cancelled.
        auto inner = [&]() -> asio::awaitable<std::size_t> {
            std::vector<asio::awaitable<std::optional<std::string>>> branches;
            branches.push_back(never(idle));
            branches.push_back(take(rx));
            auto got = co_await core::select(std::move(branches));
            co_return got.size();
        };
        // The || operator cancels the loser and waits for it to finish before it returns. A select
        // that left a branch running would therefore hang the test here.
        co_return co_await (inner() || after(5ms, "outer"));
    }());
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(*std::get<1>(r), "outer");
    // The cancelled receive left the queue usable and took nothing sent afterwards.
    ASSERT_TRUE(tx.try_send("x").has_value());
    EXPECT_EQ(rx.try_receive().value(), "x");
}

TEST(Select, RethrowsAnExceptionOfABranch) {
    // The unreachable co_return makes this a coroutine, so the exception is raised when select()
    // runs the branch and not when the branch is created.
    auto failing = []() -> asio::awaitable<std::optional<std::string>> {
        throw std::runtime_error("boom");
        co_return std::nullopt;
    };
    EXPECT_THROW(block_on([&]() -> asio::awaitable<void> {
                     std::vector<asio::awaitable<std::optional<std::string>>> branches;
                     branches.push_back(failing());
                     // This branch would have a value after 20 ms; the exception has to come back
                     // all the same.
                     branches.push_back(after(20ms, "t"));
                     (void)co_await core::select(std::move(branches));
                 }()),
                 std::runtime_error);
}

} // namespace
