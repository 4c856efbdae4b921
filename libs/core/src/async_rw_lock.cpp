// The waits of core/async_rw_lock.hpp, compiled once here rather than in every unit that waits.
#include "core/async_rw_lock.hpp"

namespace core {

// Both waits park until their ready condition holds, then test it again under the state's mutex,
// because another coroutine may have got in between; the loser parks again. Success is recorded in
// the shared state before the guard is made, as one more reader or as the writer.
asio::awaitable<std::expected<AsyncRwLock::ReadGuard, WaitError>> AsyncRwLock::read() {
    auto st = m_state;
    for (;;) {
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (detail::is_cancelled(cs)) {
            pass_on(*st);
            co_return std::unexpected(WaitError::cancelled);
        }
        auto ready = [&] { return st->read_ready(); };
        if (auto cancelled = co_await detail::park(st, st->mutex, st->reader_waiters, ready); cancelled)
            co_return std::unexpected(WaitError::cancelled);
        cs = co_await asio::this_coro::cancellation_state;
        if (detail::is_cancelled(cs)) continue;
        std::lock_guard lock(st->mutex);
        if (st->read_ready()) {
            ++st->readers;
            co_return ReadGuard(st);
        }
    }
}

asio::awaitable<std::expected<AsyncRwLock::WriteGuard, WaitError>> AsyncRwLock::write() {
    auto st = m_state;
    {
        std::lock_guard lock(st->mutex);
        // Counted once, before the loop, so that retries do not add to it. Both cancelled exits go
        // through `give_up_writing`, and success takes the count back below.
        ++st->waiting_writers;
    }
    for (;;) {
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (detail::is_cancelled(cs)) {
            give_up_writing(*st);
            co_return std::unexpected(WaitError::cancelled);
        }
        auto ready = [&] { return st->write_ready(); };
        if (auto cancelled = co_await detail::park(st, st->mutex, st->writer_waiters, ready); cancelled) {
            give_up_writing(*st);
            co_return std::unexpected(WaitError::cancelled);
        }
        cs = co_await asio::this_coro::cancellation_state;
        if (detail::is_cancelled(cs)) continue;
        std::lock_guard lock(st->mutex);
        if (st->write_ready()) {
            // Both changes happen under one lock, so nobody sees this writer as neither waiting
            // nor holding.
            --st->waiting_writers;
            st->writer = true;
            co_return WriteGuard(st);
        }
    }
}

} // namespace core
