// The process-wide async runtime: one io_context run by one thread per processor core,
// plus a separate pool for blocking work. Both are created the first time they are used.
//
// Every task runs on a strand of its own, so a task and the branches of its `a || b`
// never run at the same time on two threads: Asio's cancellation (and the primitives'
// promise that a cancelled wait takes nothing) relies on that.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "core/keep_result.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace core::runtime {

asio::io_context& io_context();
// A new strand on the runtime's io_context each call: run a task with co_spawn on it, or
// give it to I/O objects.
asio::any_io_executor executor();
asio::thread_pool& blocking_pool();

// Whether the calling thread is one of the runtime's workers.
bool on_worker_thread();

// Logs an exception that escaped a detached task (target "runtime").
void report_escaped(std::exception_ptr error);

// Starts a task on the runtime and does not wait for it. Use only for work whose
// failure is reported by the task itself.
// `task` is an asio::awaitable or a function object returning one; its result, if any,
// is dropped.
template <class Awaitable>
void spawn(Awaitable&& task) {
    asio::co_spawn(executor(), std::forward<Awaitable>(task), [](std::exception_ptr e, auto&&...) {
        if (e) report_escaped(e);
    });
}

// Runs a plain function on the blocking pool and resumes the awaiting coroutine with its
// result on the awaiting coroutine's executor. An exception of the function is rethrown
// in the awaiting coroutine.
//
// With GCC 12, never write a lambda that captures anything with a destructor (a
// shared_ptr, a string) inside the co_await expression itself: that compiler destroys
// such a temporary twice. Name it first: `auto job = [p] {...};
// co_await spawn_blocking(std::move(job));`.
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
    using R = std::invoke_result_t<F>;
    // A named job, not a temporary: GCC 12 destroys a temporary that shares a
    // full-expression with co_await twice.
    auto job = [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(blocking_pool(), std::move(job), asio::use_awaitable);
}

namespace detail {
// block_on for a task without a result, compiled once (runtime.cpp): co_spawn with a
// future is a long chain of templates per result type, and tests call block_on with
// dozens of result types in every unit.
void block_on_void(asio::awaitable<void> task);
} // namespace detail

// Runs a task on the runtime and blocks the calling thread until it ends; an exception
// of the task is rethrown here. Never call it from a runtime worker (that could deadlock
// the runtime).
template <class T>
T block_on(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::block_on_void(std::move(task));
    } else {
        std::optional<T> out;
        detail::block_on_void(keep_result(std::move(task), out));
        return std::move(*out);
    }
}

} // namespace core::runtime
