// The waits of core/async_mutex.hpp, compiled once here rather than in every unit that waits.
#include "core/async_mutex.hpp"

namespace core {

// Acquires by retrying: it parks until the mutex looks free, then tests `locked` again under the
// state's mutex, since another coroutine may have taken it in between. The loser of that race
// parks again.
asio::awaitable<std::expected<AsyncMutex::Guard, WaitError>> AsyncMutex::lock() {
    auto st = m_state;
    for (;;) {
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (detail::is_cancelled(cs)) {
            pass_on(*st);
            co_return std::unexpected(WaitError::cancelled);
        }
        auto ready = [&] { return !st->locked; };
        if (auto cancelled = co_await detail::park(st, st->mutex, st->waiters, ready); cancelled)
            co_return std::unexpected(WaitError::cancelled);
        cs = co_await asio::this_coro::cancellation_state;
        // Back to the top, where the cancelled branch calls `pass_on` before it reports.
        if (detail::is_cancelled(cs)) continue;
        std::lock_guard lock(st->mutex);
        if (!st->locked) {
            st->locked = true;
            co_return Guard(st);
        }
    }
}

} // namespace core
