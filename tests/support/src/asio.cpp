/*
 * Runs a coroutine to its end and rethrows what it threw, or starts one detached.
 */
#include "test_support/asio.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

namespace test_support::detail {

void run_void(asio::io_context& io, asio::awaitable<void> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // Without this, a context stopped by an earlier run would return at once.
    io.restart();
    io.run();
    future.get();
}

void start_void(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), asio::detached);
}

} // namespace test_support::detail
