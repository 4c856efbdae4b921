/*
 * Pauses a coroutine on a steady timer, and reads the cancellation state of a coroutine. The pause
 * returns nothing, so its result does not tell a full sleep from one cut short.
 */
#include "core/waits.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace core {

// `as_tuple` delivers the wait's error code as a value, which is dropped here, so a timer wait
// that is cancelled ends the pause early instead of throwing.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration pause) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, pause);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> was_cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Any kind of cancellation counts, whether terminal, partial or total.
    co_return state.cancelled() != asio::cancellation_type::none;
}

} // namespace core
