// A watch holds the latest value of something: the sender replaces it, receivers read
// it whenever they like and can wait until it changes. Receivers only ever see the
// newest value; intermediate ones may be skipped.
#pragma once

#include "core/sync_wait.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace core {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    WaitList waiters;
};

} // namespace detail

template <class T>
class WatchReceiver;

// The one writing side. Dropping it closes the watch: waits end with `closed`.
template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Replaces the value and wakes every receiver waiting for a change.
    void send(T value) {
        detail::Wakeups wakeups;
        std::lock_guard lock(m_state->mutex);
        m_state->value = std::move(value);
        ++m_state->version;
        m_state->waiters.wake_all(wakeups);
    }

    T get() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // A new receiver for which the current value counts as seen.
    WatchReceiver<T> subscribe() const;

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : m_state(std::move(state)) {}

    void close() {
        if (!m_state) return;
        detail::Wakeups wakeups;
        std::lock_guard lock(m_state->mutex);
        m_state->sender_alive = false;
        m_state->waiters.wake_all(wakeups);
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
};

// A reading side; copies keep their own idea of which value they have seen.
template <class T>
class WatchReceiver {
public:
    // The current value (it does not count as seen for changed()).
    T get() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // The current value, which from now on counts as seen.
    T get_and_mark_seen() {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
        return m_state->value;
    }

    // Waits until the value is newer than the last one seen, and marks it seen. Fails
    // with `closed` when the sender is gone and nothing newer came, or `cancelled`.
    [[nodiscard]] asio::awaitable<std::expected<void, WaitError>> changed() {
        auto st = m_state;
        for (;;) {
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (detail::is_cancelled(cs)) co_return std::unexpected(WaitError::cancelled);
            auto ready = [&] { return st->version != m_seen || !st->sender_alive; };
            if (auto cancelled = co_await detail::park(st, st->mutex, st->waiters, ready); cancelled)
                co_return std::unexpected(WaitError::cancelled);
            cs = co_await asio::this_coro::cancellation_state;
            if (detail::is_cancelled(cs)) co_return std::unexpected(WaitError::cancelled);
            std::lock_guard lock(st->mutex);
            if (st->version != m_seen) {
                m_seen = st->version;
                co_return std::expected<void, WaitError>{};
            }
            if (!st->sender_alive) co_return std::unexpected(WaitError::closed);
        }
    }

    // Whether a value newer than the last one seen is there.
    bool has_changed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->version != m_seen;
    }

private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : m_state(std::move(state)), m_seen(seen) {}

    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(m_state->mutex);
    return WatchReceiver<T>(m_state, m_state->version);
}

// A watch starting at `initial`, which the first receiver counts as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

} // namespace core
