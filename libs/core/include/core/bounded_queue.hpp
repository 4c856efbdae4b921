// A bounded multi-producer, single-consumer queue: senders wait while it is full, the
// receiver waits while it is empty. A cancelled receive leaves the element in the queue
// and a cancelled send hands its value back; neither takes a slot.
#pragma once

#include "core/sync_wait.hpp"

#include <cassert>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace core {

namespace detail {

template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_open = true;
    WaitList waiting_senders;
    WaitList waiting_receivers;

    bool can_send() const { return !receiver_open || items.size() < capacity; }
    bool can_receive() const { return !items.empty() || senders == 0 || !receiver_open; }
};

} // namespace detail

template <class T>
class QueueReceiver;

// The sending side; copies share the queue, which stays open while one exists.
template <class T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : m_state(other.m_state) {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~QueueSender() { release(); }

    // Waits for a free slot and appends the value. Fails, handing the value back, with
    // `closed` when the receiver is gone or closed the queue, or `cancelled`.
    [[nodiscard]] asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
        auto st = m_state;
        for (;;) {
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (detail::is_cancelled(cs)) {
                pass_on(*st);
                co_return std::unexpected(SendError<T>{WaitError::cancelled, std::move(value)});
            }
            {
                detail::Wakeups wakeups;
                std::lock_guard lock(st->mutex);
                if (!st->receiver_open) co_return std::unexpected(SendError<T>{WaitError::closed, std::move(value)});
                if (st->items.size() < st->capacity) {
                    st->items.push_back(std::move(value));
                    st->waiting_receivers.wake_one(wakeups);
                    co_return std::expected<void, SendError<T>>{};
                }
            }
            auto ready = [&] { return st->can_send(); };
            if (auto cancelled = co_await detail::park(st, st->mutex, st->waiting_senders, ready); cancelled)
                co_return std::unexpected(SendError<T>{WaitError::cancelled, std::move(value)});
        }
    }

    // Appends the value if there is a free slot now. Fails with `full` or `closed`,
    // handing the value back.
    [[nodiscard]] std::expected<void, SendError<T>> try_send(T value) {
        detail::Wakeups wakeups;
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_open) return std::unexpected(SendError<T>{WaitError::closed, std::move(value)});
        if (m_state->items.size() >= m_state->capacity)
            return std::unexpected(SendError<T>{WaitError::full, std::move(value)});
        m_state->items.push_back(std::move(value));
        m_state->waiting_receivers.wake_one(wakeups);
        return {};
    }

    // Whether the receiver is gone or closed the queue.
    bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_open;
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t capacity);

    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : m_state(std::move(state)) {}

    // A sender woken for a slot it will not use hands the wake-up to the next one.
    static void pass_on(detail::QueueState<T>& st) {
        detail::Wakeups wakeups;
        std::lock_guard lock(st.mutex);
        if (st.can_send()) st.waiting_senders.wake_one(wakeups);
    }

    void release() {
        if (!m_state) return;
        detail::Wakeups wakeups;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->waiting_receivers.wake_all(wakeups);
    }

    std::shared_ptr<detail::QueueState<T>> m_state;
};

// The receiving side (one per queue). Dropping it closes the queue for the senders.
template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // Waits for the oldest element. Fails with `closed` once the queue is empty and every
    // sender is gone (or the queue was closed), or `cancelled`, leaving the queue as it was.
    [[nodiscard]] asio::awaitable<std::expected<T, WaitError>> receive() {
        auto st = m_state;
        for (;;) {
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (detail::is_cancelled(cs)) {
                pass_on(*st);
                co_return std::unexpected(WaitError::cancelled);
            }
            // Parking first (it returns at once when something is there) means the
            // element is taken only after a pass through the executor, never ahead of a
            // racing branch's cancellation.
            auto ready = [&] { return st->can_receive(); };
            if (auto cancelled = co_await detail::park(st, st->mutex, st->waiting_receivers, ready); cancelled)
                co_return std::unexpected(WaitError::cancelled);
            cs = co_await asio::this_coro::cancellation_state;
            if (detail::is_cancelled(cs)) continue;
            detail::Wakeups wakeups;
            std::lock_guard lock(st->mutex);
            if (!st->items.empty()) {
                T value = std::move(st->items.front());
                st->items.pop_front();
                st->waiting_senders.wake_one(wakeups);
                co_return value;
            }
            if (st->senders == 0 || !st->receiver_open) co_return std::unexpected(WaitError::closed);
        }
    }

    // The oldest element if there is one. Fails with `empty`, or with `closed` when the
    // queue is empty and can never fill again.
    [[nodiscard]] std::expected<T, WaitError> try_receive() {
        detail::Wakeups wakeups;
        std::lock_guard lock(m_state->mutex);
        if (m_state->items.empty()) {
            if (m_state->senders == 0 || !m_state->receiver_open) return std::unexpected(WaitError::closed);
            return std::unexpected(WaitError::empty);
        }
        T value = std::move(m_state->items.front());
        m_state->items.pop_front();
        m_state->waiting_senders.wake_one(wakeups);
        return value;
    }

    // Refuses further sends; elements already queued can still be received.
    void close() {
        if (!m_state) return;
        detail::Wakeups wakeups;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_open = false;
        m_state->waiting_senders.wake_all(wakeups);
        m_state->waiting_receivers.wake_all(wakeups);
    }

    std::size_t size() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->items.size();
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t capacity);

    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : m_state(std::move(state)) {}

    static void pass_on(detail::QueueState<T>& st) {
        detail::Wakeups wakeups;
        std::lock_guard lock(st.mutex);
        if (st.can_receive()) st.waiting_receivers.wake_one(wakeups);
    }

    std::shared_ptr<detail::QueueState<T>> m_state;
};

// A queue holding at most `capacity` (at least 1) elements.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    assert(capacity > 0);
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

} // namespace core
