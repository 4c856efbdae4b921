// A wake-up signal between tasks. notify_one() wakes one waiter, or, when none waits,
// leaves one permit for the next wait; notify_waiters() wakes everyone waiting now and
// leaves nothing behind. A cancelled wait that had been woken passes the wake-up on.
#pragma once

#include "core/sync_wait.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

namespace core {

class Notify {
    struct State {
        std::mutex mutex;
        bool permit = false;           // stored while nobody waited
        std::size_t handed = 0;        // notify_one() wake-ups not yet taken by their waiter
        std::uint64_t generation = 0;  // raised by every notify_waiters()
        detail::WaitList waiters;
    };

public:
    Notify() : m_state(std::make_shared<State>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one() {
        detail::Wakeups wakeups;
        std::lock_guard lock(m_state->mutex);
        if (m_state->waiters.empty()) {
            m_state->permit = true;
        } else {
            ++m_state->handed;
            m_state->waiters.wake_one(wakeups);
        }
    }

    void notify_waiters() {
        detail::Wakeups wakeups;
        std::lock_guard lock(m_state->mutex);
        ++m_state->generation;
        m_state->waiters.wake_all(wakeups);
    }

    // Waits for a notification: a stored permit (which it consumes), a notify_one(), or
    // a notify_waiters() after this call began. Fails only with `cancelled`.
    [[nodiscard]] asio::awaitable<std::expected<void, WaitError>> notified() { return notified_since(generation()); }

    // The count of notify_waiters() calls so far. Taking it before checking a condition
    // and then waiting with notified_since() misses no notify_waiters() in between.
    [[nodiscard]] std::uint64_t generation() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->generation;
    }

    // As notified(), but a notify_waiters() after `generation` was taken counts too.
    [[nodiscard]] asio::awaitable<std::expected<void, WaitError>> notified_since(std::uint64_t generation);

private:
    // A woken waiter that gives up leaves its wake-up to the next waiter, or, with
    // nobody waiting, in `handed` for the next call to take.
    static void pass_on(State& st) {
        detail::Wakeups wakeups;
        std::lock_guard lock(st.mutex);
        if (st.handed > 0 || st.permit) st.waiters.wake_one(wakeups);
    }

    std::shared_ptr<State> m_state;
};

} // namespace core
