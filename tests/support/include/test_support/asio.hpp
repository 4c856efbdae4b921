// Small helpers for tests of coroutine code: run one task to its end on a private
// io_context, and let the tasks already queued on the current executor take their turns.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace test_support {

// Runs `task` on `io` (restarted first, so one context serves several runs) until the
// context has no more work, and returns the task's result (or rethrows its exception).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

// Yields to the executor `passes` times, so that tasks posted before this point run.
inline asio::awaitable<void> settle(int passes = 20) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < passes; ++i) co_await asio::post(ex, asio::use_awaitable);
}

} // namespace test_support
