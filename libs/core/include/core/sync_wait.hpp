// What the async primitives (mutex, watch, notify, bounded queue, one-shot) share: their
// error kinds and the parking of a coroutine until another thread wakes it or it is
// cancelled.
//
// Waits are cancellation-safe: a waiter that is woken takes its element, permit or lock
// only after it has resumed and seen that it was not cancelled, so a wait abandoned through
// a cancellation slot (for example the losing side of `a || b`) never takes anything, and a
// wake-up it was given passes on to the next waiter. The guarantee holds when the waiting
// coroutine and the ones it races run on one strand, as every task started through
// core::runtime does.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace core {

enum class WaitError : std::uint8_t {
    cancelled,         // the wait was cancelled; nothing was taken
    closed,            // the other side is gone or closed the channel
    full,              // a bounded queue has no free slot (try_send only)
    empty,             // nothing to take yet (try_receive only)
};

// "the wait was cancelled", "channel closed", "channel full", "channel empty".
std::string_view message(WaitError error);

// A send that did not happen hands its value back.
template <class T>
struct SendError {
    WaitError kind;
    T value;
};

namespace detail {

// One parked coroutine. Everything but `complete`'s call is guarded by the owner's mutex.
struct Waiter {
    // Posts the coroutine's resumption; taken out and called once, outside the mutex.
    std::move_only_function<void(std::error_code)> complete;
    bool settled = false;  // woken or cancelled
};

// Resumptions collected under the owner's mutex and run after it is released: declare
// it before the lock so that it is destroyed after the lock.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() {
        for (auto& f : m_pending) f(std::error_code{});
    }
    void add(std::move_only_function<void(std::error_code)> f) { m_pending.push_back(std::move(f)); }

private:
    std::vector<std::move_only_function<void(std::error_code)>> m_pending;
};

// Waiters in arrival order. Every member is called with the owner's mutex held.
class WaitList {
public:
    void push(std::shared_ptr<Waiter> w) { m_waiters.push_back(std::move(w)); }
    bool empty() const { return m_waiters.empty(); }

    void wake_one(Wakeups& wakeups) {
        if (m_waiters.empty()) return;
        auto w = std::move(m_waiters.front());
        m_waiters.pop_front();
        w->settled = true;
        wakeups.add(std::move(w->complete));
    }

    void wake_all(Wakeups& wakeups) {
        while (!m_waiters.empty()) wake_one(wakeups);
    }

    void remove(const Waiter* w) {
        for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
            if (it->get() == w) {
                m_waiters.erase(it);
                return;
            }
        }
    }

private:
    std::deque<std::shared_ptr<Waiter>> m_waiters;
};

// Whether the coroutine holding `state` (from co_await asio::this_coro::cancellation_state)
// has been asked to stop. Check it before awaiting anything: once a coroutine is
// cancelled, Asio makes its every co_await throw.
inline bool is_cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Suspends the calling coroutine until `list` wakes it, or, when `ready()` already holds
// (checked under `mutex`), only until it has passed once through its executor. `owner`
// keeps the state holding `mutex` and `list` alive for the cancellation handler.
// Returns true when the wait was cancelled while parked (it was never woken). Call it
// only when the coroutine is not cancelled yet (see is_cancelled), and check again after
// it returns false: a cancellation may have come after the wake-up.
//
// Pass named variables only: GCC 12 mishandles temporaries that share a full-expression
// with co_await.
template <class Owner, class Ready>
asio::awaitable<bool> park(std::shared_ptr<Owner> owner, std::mutex& mutex, WaitList& list, Ready ready) {
    struct CancelHandler {
        std::shared_ptr<void> owner;
        std::mutex* mutex;
        WaitList* list;
        std::weak_ptr<Waiter> waiter;

        void operator()(asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto w = waiter.lock();
            if (!w) return;
            std::move_only_function<void(std::error_code)> complete;
            {
                std::lock_guard lock(*mutex);
                if (w->settled) return;
                w->settled = true;
                list->remove(w.get());
                complete = std::move(w->complete);
            }
            complete(asio::error::operation_aborted);
        }
    };

    auto initiate = [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->complete = [handler = std::move(handler), executor, slot](std::error_code ec) mutable {
            asio::defer(executor, [handler = std::move(handler), slot, ec]() mutable {
                if (slot.is_connected()) slot.clear();
                std::move(handler)(ec);
            });
        };
        bool at_once = false;
        {
            std::lock_guard lock(mutex);
            if (ready()) {
                at_once = true;
                waiter->settled = true;
            } else {
                list.push(waiter);
                if (slot.is_connected()) slot.template emplace<CancelHandler>(owner, &mutex, &list, waiter);
            }
        }
        if (at_once) waiter->complete(std::error_code{});
    };

    // A cancelled wait comes back as its error code, not as a thrown one: every losing
    // branch of a select ends here, and unwinding costs more than the whole hand-off.
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    std::tuple<std::error_code> done =
        co_await asio::async_initiate<decltype(token), void(std::error_code)>(initiate, token);
    const std::error_code ec = std::get<0>(done);
    if (ec == asio::error::operation_aborted) co_return true;
    if (ec) throw asio::system_error(ec);
    co_return false;
}

} // namespace detail
} // namespace core
