// A one-shot reply slot: one value from one sender to one receiver. The sender learns
// when the receiver is gone (the caller gave up), and the receiver learns when the sender
// is gone without answering. A cancelled receive leaves the value in the slot.
#pragma once

#include "core/sync_wait.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace core {

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitList receivers;
    WaitList close_waiters;  // senders waiting for the receiver to go
};

} // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { drop(); }

    // Delivers the value and uses the sender up. Fails with `closed`, handing the value
    // back, when the receiver is gone.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value) && {
        auto st = std::move(m_state);
        detail::Wakeups wakeups;
        std::lock_guard lock(st->mutex);
        st->sender_alive = false;
        // Built in place: a SendError moved out of a temporary made GCC 12 take the
        // temporary's variant for uninitialized where it is destroyed.
        if (!st->receiver_alive) return std::expected<void, SendError<T>>(std::unexpect, WaitError::closed, std::move(value));
        st->value = std::move(value);
        st->receivers.wake_all(wakeups);
        return {};
    }

    // Whether the receiver is gone, so that an answer would go nowhere.
    bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }

    // Waits until the receiver is gone. Fails only with `cancelled`.
    [[nodiscard]] asio::awaitable<std::expected<void, WaitError>> closed() {
        auto st = m_state;
        for (;;) {
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (detail::is_cancelled(cs)) co_return std::unexpected(WaitError::cancelled);
            auto ready = [&] { return !st->receiver_alive; };
            if (auto cancelled = co_await detail::park(st, st->mutex, st->close_waiters, ready); cancelled)
                co_return std::unexpected(WaitError::cancelled);
            std::lock_guard lock(st->mutex);
            if (!st->receiver_alive) co_return std::expected<void, WaitError>{};
        }
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}

    void drop() {
        if (!m_state) return;
        auto st = std::move(m_state);
        detail::Wakeups wakeups;
        std::lock_guard lock(st->mutex);
        st->sender_alive = false;
        st->receivers.wake_all(wakeups);
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { drop(); }

    // Waits for the value. Fails with `closed` when the sender went without sending (or
    // the value was taken already), or `cancelled`, leaving the value for a later call.
    [[nodiscard]] asio::awaitable<std::expected<T, WaitError>> receive() {
        auto st = m_state;
        for (;;) {
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (detail::is_cancelled(cs)) co_return std::unexpected(WaitError::cancelled);
            auto ready = [&] { return st->value.has_value() || !st->sender_alive; };
            if (auto cancelled = co_await detail::park(st, st->mutex, st->receivers, ready); cancelled)
                co_return std::unexpected(WaitError::cancelled);
            cs = co_await asio::this_coro::cancellation_state;
            if (detail::is_cancelled(cs)) co_return std::unexpected(WaitError::cancelled);
            std::lock_guard lock(st->mutex);
            if (st->value) {
                T value = std::move(*st->value);
                st->value.reset();
                co_return value;
            }
            if (!st->sender_alive) co_return std::unexpected(WaitError::closed);
        }
    }

    // The value if it is there. Fails with `empty`, or `closed` when none can come.
    [[nodiscard]] std::expected<T, WaitError> try_receive() {
        std::lock_guard lock(m_state->mutex);
        if (m_state->value) {
            T value = std::move(*m_state->value);
            m_state->value.reset();
            return value;
        }
        if (!m_state->sender_alive) return std::unexpected(WaitError::closed);
        return std::unexpected(WaitError::empty);
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}

    void drop() {
        if (!m_state) return;
        auto st = std::move(m_state);
        detail::Wakeups wakeups;
        std::lock_guard lock(st->mutex);
        st->receiver_alive = false;
        st->close_waiters.wake_all(wakeups);
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

} // namespace core
