// Waiting for the first of several things: select() runs every branch at once on the
// calling coroutine's executor (each task on the runtime runs on a strand of its own, so
// the branches never run at the same time), and as soon as one branch ends with a value
// the others are cancelled. It returns once every branch has finished.
//
// A branch is an awaitable of std::optional<T>: nothing means "ended without a value"
// (cancelled, typically). Branches must be cancellation-safe: a branch that is cancelled
// while waiting takes nothing (the core primitives, BoundedLines, timers and socket reads
// with as_tuple all are). The branch that ends first with a value stops the others
// before any of them runs again, so normally exactly one value comes back; should a
// second branch have ended with a value anyway, it is returned too, in completion order,
// so that nothing it took is lost.
//
// Branches start in the order given; when several could end at once, the first one
// started wins. Callers that must not favour any branch rotate the order
// (rotate_randomly). Inside branches, cancelled Asio operations report
// operation_aborted instead of throwing (throw_if_cancelled is off in every branch).
//
// Cancelling the select itself cancels every branch; it then returns what ended with a
// value before that, maybe nothing.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace core {

template <class T>
struct Selected {
    std::size_t index;  // the branch's position in the list given to select()
    T value;
};

namespace detail {

template <class T>
struct SelectState {
    explicit SelectState(std::size_t n) : signals(new asio::cancellation_signal[n]), count(n), remaining(n) {}

    std::unique_ptr<asio::cancellation_signal[]> signals;
    std::size_t count;
    std::size_t remaining;
    bool decided = false;
    std::vector<Selected<T>> results;
    std::exception_ptr error;
    std::move_only_function<void()> resume;  // the parent's completion, once it waits

    void cancel_all_but(std::size_t winner) {
        decided = true;
        for (std::size_t j = 0; j < count; ++j) {
            if (j != winner) signals[j].emit(asio::cancellation_type::all);
        }
    }

    void finished_one() {
        if (--remaining == 0 && resume) {
            auto r = std::move(resume);
            r();
        }
    }
};

template <class T>
asio::awaitable<void> select_branch(std::shared_ptr<SelectState<T>> st, std::size_t i,
                                    asio::awaitable<std::optional<T>> branch) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // A branch that starts after the choice was made is never run.
    if (st->decided) co_return;
    std::optional<T> value;
    try {
        value = co_await std::move(branch);
    } catch (const asio::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }
    if (!value) co_return;
    st->results.push_back(Selected<T>{i, std::move(*value)});
    if (!st->decided) st->cancel_all_but(i);
}

} // namespace detail

// See the file comment. An exception escaping a branch cancels the others and is
// rethrown here after every branch has finished.
template <class T>
asio::awaitable<std::vector<Selected<T>>> select(std::vector<asio::awaitable<std::optional<T>>> branches) {
    auto ex = co_await asio::this_coro::executor;
    const std::size_t n = branches.size();
    // Already cancelled: run nothing. Past this check nothing suspends until every branch
    // has been started and the wait for them is set up.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (n == 0 || cs.cancelled() != asio::cancellation_type::none) co_return std::vector<Selected<T>>{};
    auto st = std::make_shared<detail::SelectState<T>>(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto done = [st](std::exception_ptr e) {
            if (e) {
                if (!st->error) st->error = e;
                if (!st->decided) st->cancel_all_but(st->count);
            }
            st->finished_one();
        };
        asio::co_spawn(ex, detail::select_branch<T>(st, i, std::move(branches[i])),
                       asio::bind_cancellation_slot(st->signals[i].slot(), std::move(done)));
    }
    auto wait_all = [st, ex](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            std::weak_ptr<detail::SelectState<T>> weak = st;
            slot.assign([weak](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto s = weak.lock()) {
                    if (!s->decided) s->cancel_all_but(s->count);
                }
            });
        }
        if (st->remaining == 0) {
            // Never completed inside its own initiation.
            asio::post(ex, [handler = std::move(handler), slot]() mutable {
                if (slot.is_connected()) slot.clear();
                std::move(handler)();
            });
            return;
        }
        // The last branch ends on the select's strand: the select goes on right there,
        // without another turn through the io_context's queue.
        st->resume = [handler = std::move(handler), ex, slot]() mutable {
            asio::dispatch(ex, [handler = std::move(handler), slot]() mutable {
                if (slot.is_connected()) slot.clear();
                std::move(handler)();
            });
        };
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(wait_all, asio::use_awaitable);
    if (st->error) std::rethrow_exception(st->error);
    co_return std::move(st->results);
}

// Moves the elements so that the list starts at a position chosen at random (a
// per-thread generator), keeping their cyclic order.
template <class V>
void rotate_randomly(std::vector<V>& items) {
    if (items.size() < 2) return;
    thread_local std::minstd_rand gen{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, items.size() - 1);
    std::rotate(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(pick(gen)), items.end());
}

} // namespace core
