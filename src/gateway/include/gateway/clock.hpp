// The monotonic clock of the gateway link: what every deadline, back-off and tick of the
// link reads and sleeps on. The program uses the steady clock; tests pass a clock they
// advance themselves.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace gateway {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // Waits until `deadline`; true when it came, false when the wait was cancelled
    // (cancellation-safe: an abandoned sleep leaves nothing behind).
    virtual asio::awaitable<bool> sleep_until(time_point deadline) = 0;

    asio::awaitable<bool> sleep_for(duration d) { return sleep_until(now() + d); }
};

// The process's steady clock with Asio timers on the calling coroutine's executor.
[[nodiscard]] std::shared_ptr<Clock> steady_clock();

// Whole milliseconds from `from` to `to`, 0 when `to` is earlier.
[[nodiscard]] std::uint64_t millis_between(Clock::time_point from, Clock::time_point to);

} // namespace gateway
