// The steady clock behind the gateway link's timers.
#include "gateway/clock.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace gateway {
namespace {

// Hands out one shared clock built on the steady clock, so wall-clock changes do not move the
// link's timers, and turns the gap between two time points into whole milliseconds.
class SteadyClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    asio::awaitable<bool> sleep_until(time_point deadline) override {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, deadline);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // A cancelled wait yields false, so callers can tell it from a deadline that was reached.
        co_return !ec;
    }
};

} // namespace

std::shared_ptr<Clock> steady_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

std::uint64_t millis_between(Clock::time_point from, Clock::time_point to) {
    // The result is unsigned, so a reversed pair must end here as 0 instead of wrapping.
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

} // namespace gateway
