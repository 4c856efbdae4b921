// The waits of core/notify.hpp, compiled once here rather than in every unit that waits.
#include "core/notify.hpp"

namespace core {

asio::awaitable<std::expected<void, WaitError>> Notify::notified_since(std::uint64_t generation) {
    auto st = m_state;
    bool woken = false;
    for (;;) {
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (detail::is_cancelled(cs)) {
            if (woken) pass_on(*st);
            co_return std::unexpected(WaitError::cancelled);
        }
        // A wait cancelled while parked was never woken: nothing to pass on.
        auto ready = [&] { return st->handed > 0 || st->permit || st->generation != generation; };
        if (auto cancelled = co_await detail::park(st, st->mutex, st->waiters, ready); cancelled) {
            co_return std::unexpected(WaitError::cancelled);
        }
        woken = true;
        cs = co_await asio::this_coro::cancellation_state;
        if (detail::is_cancelled(cs)) continue;
        std::lock_guard lock(st->mutex);
        if (st->generation != generation) co_return std::expected<void, WaitError>{};
        if (st->handed > 0) {
            --st->handed;
            co_return std::expected<void, WaitError>{};
        }
        if (st->permit) {
            st->permit = false;
            co_return std::expected<void, WaitError>{};
        }
    }
}

} // namespace core
