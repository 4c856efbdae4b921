// Contract of the one-shot reply slot: one value, a dropped receiver reported to the
// sender, a dropped sender reported to the receiver, cancelled receives that keep the value.
#include "core/oneshot.hpp"

#include "core/notify.hpp"
#include "core/runtime.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>
#include "test_support/asio.hpp"

#include <memory>
#include <string>

namespace {

using namespace asio::experimental::awaitable_operators;
using core::WaitError;
using core::runtime::block_on;

using test_support::settle;

TEST(Oneshot, DeliversTheValueToAWaitingReceiver) {
    auto [tx, rx] = core::oneshot<std::string>();
    // The sender is moved into the coroutine because send consumes it, and the lambda is mutable
    // so that it can be moved out again. The receiver stays outside and is captured by reference.
    auto got = block_on([&, tx = std::move(tx)]() mutable -> asio::awaitable<std::expected<std::string, WaitError>> {
        auto ex = co_await asio::this_coro::executor;
        // The outer optional tells a receive that is still waiting (empty) from one that finished
        // with a value or an error.
        auto out = std::make_shared<std::optional<std::expected<std::string, WaitError>>>();
        asio::co_spawn(ex, [&rx, out]() -> asio::awaitable<void> { *out = co_await rx.receive(); }, asio::detached);
        // Lets the receiver reach its wait first, so the value is delivered to a suspended
        // coroutine and not picked up from a filled slot.
        co_await settle();
        EXPECT_FALSE(out->has_value());
        EXPECT_TRUE(std::move(tx).send("answer").has_value());
        co_await settle();
        co_return out->value();
    }());
    EXPECT_EQ(got.value(), "answer");
}

TEST(Oneshot, TheSenderLearnsThatTheReceiverIsGone) {
    auto [tx, rx] = core::oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    // Takes ownership of the receiver so that the inner block can destroy it while the sender,
    // held by reference, is waiting in closed().
    auto closed = block_on([&, rx = std::move(rx)]() mutable -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(ex, [&tx, done]() -> asio::awaitable<void> {
            auto r = co_await tx.closed();
            *done = r.has_value();
        }, asio::detached);
        co_await settle();
        // closed() must not complete while the receiver still exists.
        EXPECT_FALSE(*done);
        { auto gone = std::move(rx); }
        co_await settle();
        co_return *done;
    }());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(tx.is_closed());
    // A failed send hands the value back inside the error, next to the reason, so the caller
    // doesn't lose it.
    auto sent = std::move(tx).send("too late");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, WaitError::closed);
    EXPECT_EQ(sent.error().value, "too late");
}

TEST(Oneshot, TheReceiverLearnsThatTheSenderWentWithoutAnswering) {
    auto [tx, rx] = core::oneshot<int>();
    auto result = block_on([&, tx = std::move(tx)]() mutable -> asio::awaitable<std::expected<int, WaitError>> {
        auto ex = co_await asio::this_coro::executor;
        auto out = std::make_shared<std::optional<std::expected<int, WaitError>>>();
        asio::co_spawn(ex, [&rx, out]() -> asio::awaitable<void> { *out = co_await rx.receive(); }, asio::detached);
        // The receive is already suspended when the sender is destroyed below, so the drop itself
        // has to wake it.
        co_await settle();
        { auto gone = std::move(tx); }
        co_await settle();
        co_return out->value();
    }());
    EXPECT_EQ(result.error(), WaitError::closed);
    // The closed state lasts: a later poll reports closed again, and not empty, which would mean
    // that an answer may still come.
    EXPECT_EQ(rx.try_receive().error(), WaitError::closed);
}

TEST(Oneshot, ACancelledReceiveLeavesTheValueForTheNextOne) {
    auto [tx, rx] = core::oneshot<int>();
    core::Notify stop;
    // Nothing sent yet and the sender alive gives empty, unlike the closed reported once the
    // sender is gone.
    EXPECT_EQ(rx.try_receive().error(), WaitError::empty);
    block_on([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        stop.notify_one();
        // The stop permit is already stored and the slot is empty, so stop wins and the receive is
        // cancelled. The send below must still succeed, as a cancelled receive doesn't close the
        // receiver.
        auto r = co_await (rx.receive() || stop.notified());
        EXPECT_EQ(r.index(), 1u);
        EXPECT_TRUE(std::move(tx).send(42).has_value());
        // The value is in the slot before the race, and the other branch wins again.
        stop.notify_one();
        auto again = co_await (stop.notified() || rx.receive());
        // Both branches are ready, so either may be reported as the winner. If the receive won, 42
        // is in the result. If stop won, the cancelled receive must have left 42 in the slot,
        // where the receive below finds it.
        if (again.index() == 1) {
            EXPECT_EQ(std::get<1>(again).value(), 42);
            co_return;
        }
        auto last = co_await rx.receive();
        EXPECT_EQ(last.value(), 42);
    }());
}

} // namespace
