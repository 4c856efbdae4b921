// Small helpers for tests of coroutine code: run one task to its end on a private
// io_context, start one whose result a future gives, and let the tasks already queued on
// the current executor take their turns.
//
// Only the spawn of a task without a result is compiled, once, in src/asio.cpp: spawning
// with asio::use_future instantiates a long chain of Asio templates for every result type
// (about 160 functions each at -O0), and test units spawn tasks of a dozen result types.
// Here each result type needs one small coroutine that keeps its result (core::keep_result,
// or the promise of spawn_future).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <core/keep_result.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace test_support {

namespace detail {
// Runs a task without a result to its end on `io`.
void run_void(asio::io_context& io, asio::awaitable<void> task);
// Starts a task without a result on `executor`; the task lets no exception escape.
void start_void(const asio::any_io_executor& executor, asio::awaitable<void> task);

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
        } else {
            T value = co_await std::move(task);
            promise->set_value(std::move(value));
        }
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}
} // namespace detail

// Runs `task` on `io` (restarted first, so one context serves several runs) until the
// context has no more work, and returns the task's result (or rethrows its exception).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::run_void(io, std::move(task));
    } else {
        std::optional<T> out;
        detail::run_void(io, core::keep_result(std::move(task), out));
        return std::move(*out);
    }
}

// Starts `task` on `executor` (or `io`) and returns the future of its result, as
// asio::co_spawn with asio::use_future does: the task's exception is the future's, and a
// task destroyed before it ends leaves a broken promise.
template <class T>
std::future<T> spawn_future(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    detail::start_void(executor, detail::fulfil(std::move(task), std::move(promise)));
    return future;
}
template <class T>
std::future<T> spawn_future(asio::io_context& io, asio::awaitable<T> task) {
    return spawn_future(asio::any_io_executor(io.get_executor()), std::move(task));
}

// Yields to the executor `passes` times, so that tasks posted before this point run.
inline asio::awaitable<void> settle(int passes = 20) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < passes; ++i) co_await asio::post(ex, asio::use_awaitable);
}

} // namespace test_support
