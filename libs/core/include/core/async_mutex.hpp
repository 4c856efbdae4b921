// A mutex for coroutines: lock() suspends instead of blocking the thread, and the guard
// it returns unlocks when it goes away. A cancelled lock() never holds the mutex.
#pragma once

#include "core/sync_wait.hpp"

#include <expected>
#include <optional>
#include <memory>
#include <mutex>
#include <utility>

namespace core {

class AsyncMutex {
    struct State {
        std::mutex mutex;
        bool locked = false;
        detail::WaitList waiters;
    };

public:
    // Holds the mutex until destroyed or reset.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : m_state(std::move(other.m_state)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        // Unlocks early.
        void unlock() {
            if (!m_state) return;
            auto st = std::move(m_state);
            detail::Wakeups wakeups;
            std::lock_guard lock(st->mutex);
            st->locked = false;
            st->waiters.wake_one(wakeups);
        }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    AsyncMutex() : m_state(std::make_shared<State>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the mutex is free and takes it. Fails only with `cancelled`.
    [[nodiscard]] asio::awaitable<std::expected<Guard, WaitError>> lock();

    // Takes the mutex if it is free now.
    [[nodiscard]] std::optional<Guard> try_lock() {
        std::lock_guard lock(m_state->mutex);
        if (m_state->locked) return std::nullopt;
        m_state->locked = true;
        return Guard(m_state);
    }

private:
    static void pass_on(State& st) {
        detail::Wakeups wakeups;
        std::lock_guard lock(st.mutex);
        if (!st.locked) st.waiters.wake_one(wakeups);
    }

    std::shared_ptr<State> m_state;
};

} // namespace core
