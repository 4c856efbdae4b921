#pragma once
// What the port forwards' sources share: waits and the last system error.
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace gw_net::forward {

// Completion token that gives an operation's error code beside its result.
inline constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Waits `limit`. A cancelled wait throws (operation_aborted): as one side of a race, the
// wait ends with the race.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
}

// The calling thread's errno as an error code.
inline std::error_code last_error() { return {errno, std::system_category()}; }

} // namespace gw_net::forward
