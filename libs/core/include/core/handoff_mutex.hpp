// A first-come, first-served mutex for coroutines. Unlike AsyncMutex, whose unlock only
// wakes a waiter that then competes with any newcomer, unlocking a HandOffMutex gives
// the mutex straight to the oldest waiter: a lock() that arrives later always waits
// behind every lock() that is already waiting. A cancelled lock() never holds the mutex;
// a waiter that was handed the mutex and is cancelled before it runs hands it on.
#pragma once

#include "core/sync_wait.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace core {

class HandOffMutex {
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

        // Unlocks early: the oldest waiter, if any, now holds the mutex.
        void unlock() {
            if (!m_state) return;
            auto st = std::move(m_state);
            release(*st);
        }

    private:
        friend class HandOffMutex;
        explicit Guard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    HandOffMutex() : m_state(std::make_shared<State>()) {}
    HandOffMutex(const HandOffMutex&) = delete;
    HandOffMutex& operator=(const HandOffMutex&) = delete;

    // Waits behind every earlier waiter and takes the mutex. Fails only with `cancelled`.
    [[nodiscard]] asio::awaitable<std::expected<Guard, WaitError>> lock();

    // Takes the mutex if it is free and nobody waits for it.
    [[nodiscard]] std::optional<Guard> try_lock() {
        std::lock_guard lock(m_state->mutex);
        if (m_state->locked || !m_state->waiters.empty()) return std::nullopt;
        m_state->locked = true;
        return Guard(m_state);
    }

private:
    // Gives the mutex to the oldest waiter, or frees it when nobody waits.
    static void release(State& st) {
        detail::Wakeups wakeups;
        std::lock_guard lock(st.mutex);
        if (st.waiters.empty()) {
            st.locked = false;
        } else {
            st.waiters.wake_one(wakeups);
        }
    }

    std::shared_ptr<State> m_state;
};

} // namespace core
