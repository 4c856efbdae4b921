// A read-write lock for coroutines: any number of readers, or one writer, and waits
// suspend instead of blocking the thread. A writer that waits keeps readers that come
// after it out, so a steady stream of readers cannot starve it; when a writer lets go,
// the next waiting writer goes first, otherwise every waiting reader enters together.
// A cancelled wait never holds the lock, and a wake-up it had been given passes on.
#pragma once

#include "core/sync_wait.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace core {

class AsyncRwLock {
    struct State {
        std::mutex mutex;
        std::size_t readers = 0;          // readers holding the lock
        bool writer = false;              // a writer holds the lock
        std::size_t waiting_writers = 0;  // writers parked or about to park
        detail::WaitList reader_waiters;
        detail::WaitList writer_waiters;

        bool read_ready() const { return !writer && waiting_writers == 0; }
        bool write_ready() const { return !writer && readers == 0; }

        // Whom to wake now that the lock may have come free. Called with `mutex` held.
        void hand_on(detail::Wakeups& wakeups) {
            if (writer) return;
            if (waiting_writers > 0) {
                if (readers == 0) writer_waiters.wake_one(wakeups);
            } else {
                reader_waiters.wake_all(wakeups);
            }
        }
    };

public:
    // Holds the lock shared until destroyed or reset.
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& other) noexcept : m_state(std::move(other.m_state)) {}
        ReadGuard& operator=(ReadGuard&& other) noexcept {
            if (this != &other) {
                unlock();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ~ReadGuard() { unlock(); }

        void unlock() {
            if (!m_state) return;
            auto st = std::move(m_state);
            detail::Wakeups wakeups;
            std::lock_guard lock(st->mutex);
            --st->readers;
            st->hand_on(wakeups);
        }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    // Holds the lock exclusively until destroyed or reset.
    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& other) noexcept : m_state(std::move(other.m_state)) {}
        WriteGuard& operator=(WriteGuard&& other) noexcept {
            if (this != &other) {
                unlock();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard() { unlock(); }

        void unlock() {
            if (!m_state) return;
            auto st = std::move(m_state);
            detail::Wakeups wakeups;
            std::lock_guard lock(st->mutex);
            st->writer = false;
            st->hand_on(wakeups);
        }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    AsyncRwLock() : m_state(std::make_shared<State>()) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Waits until no writer holds or waits for the lock and takes it shared. Fails only
    // with `cancelled`.
    [[nodiscard]] asio::awaitable<std::expected<ReadGuard, WaitError>> read();

    // Waits until nobody holds the lock and takes it exclusively; from the call on, new
    // readers wait behind it. Fails only with `cancelled`.
    [[nodiscard]] asio::awaitable<std::expected<WriteGuard, WaitError>> write();

    // Takes the lock shared if that is possible now.
    [[nodiscard]] std::optional<ReadGuard> try_read() {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->read_ready()) return std::nullopt;
        ++m_state->readers;
        return ReadGuard(m_state);
    }

    // Takes the lock exclusively if nobody holds it now.
    [[nodiscard]] std::optional<WriteGuard> try_write() {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->write_ready()) return std::nullopt;
        m_state->writer = true;
        return WriteGuard(m_state);
    }

private:
    // A cancelled reader may have been woken: let the others have what it was given.
    static void pass_on(State& st) {
        detail::Wakeups wakeups;
        std::lock_guard lock(st.mutex);
        st.hand_on(wakeups);
    }

    // A writer that stops waiting no longer keeps readers out.
    static void give_up_writing(State& st) {
        detail::Wakeups wakeups;
        std::lock_guard lock(st.mutex);
        --st.waiting_writers;
        st.hand_on(wakeups);
    }

    std::shared_ptr<State> m_state;
};

} // namespace core
