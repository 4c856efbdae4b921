// The waits of core/handoff_mutex.hpp, compiled once here rather than in every unit that waits.
#include "core/handoff_mutex.hpp"

namespace core {

asio::awaitable<std::expected<HandOffMutex::Guard, WaitError>> HandOffMutex::lock() {
    auto st = m_state;
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (detail::is_cancelled(cs)) co_return std::unexpected(WaitError::cancelled);
    // Free and nobody waiting: taken at once, under the state's mutex. Otherwise the
    // waiter is queued and owns the mutex from the moment an unlock wakes it.
    auto ready = [&] {
        if (st->locked || !st->waiters.empty()) return false;
        st->locked = true;
        return true;
    };
    if (auto cancelled = co_await detail::park(st, st->mutex, st->waiters, ready); cancelled)
        co_return std::unexpected(WaitError::cancelled);
    cs = co_await asio::this_coro::cancellation_state;
    if (detail::is_cancelled(cs)) {
        release(*st);
        co_return std::unexpected(WaitError::cancelled);
    }
    co_return Guard(st);
}

} // namespace core
