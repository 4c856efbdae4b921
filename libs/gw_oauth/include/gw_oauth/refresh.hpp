// One refresh at a time per key: `SingleFlight` hands out one asynchronous lock per key
// (a connection), kept alive only by the callers that hold it, and `SingleFlight::refresh`
// runs a refresh under that lock as a task of its own, so that it completes and stores its
// result even when the caller that started it stops waiting.
#pragma once

#include <core/async_mutex.hpp>
#include <core/oneshot.hpp>
#include <core/runtime.hpp>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace gw_oauth {

class SingleFlight {
    struct TaskCancelled {
        std::string error;
    };

public:
    using Lock = std::shared_ptr<core::AsyncMutex>;

    // A shared handle to the key's lock: the live one, or a new one (every dead entry of
    // the table is swept out then).
    Lock lock_for(const std::string& key);
    // Entries in the table, live or dead.
    std::size_t entry_count() const;

    // What a refresh needs to know.
    template <class T, class E>
    struct Steps {
        // The stored value, read again once the lock is held.
        std::function<std::expected<T, E>()> reread;
        // Whether that value still needs the refresh.
        std::function<bool(const T&)> needed;
        // The refresh itself, run as a task of its own holding the lock.
        std::function<asio::awaitable<std::expected<T, E>>(T)> refresh;
        // The failure when the refresh task was cancelled (the runtime stopping), given
        // the task's error.
        std::function<E(std::string)> refresh_cancelled;
        // The failure when the wait for the lock is cancelled.
        E cancelled;
    };

    // Takes the key's lock, re-reads, and returns the re-read value when it no longer
    // needs a refresh (a refresh that held the lock before has stored it); otherwise
    // starts the refresh as a task that takes the lock with it and waits for its result.
    // A refresh that threw rethrows here; one that was cancelled fails with
    // `refresh_cancelled` of the task's error.
    template <class T, class E>
    asio::awaitable<std::expected<T, E>> refresh(std::string key, Steps<T, E> steps) {
        Lock lock = lock_for(key);
        auto guard = co_await lock->lock();
        if (!guard) co_return std::unexpected(std::move(steps.cancelled));
        auto value = steps.reread();
        if (!value || !steps.needed(*value)) co_return value;  // the guard goes with this frame
        using Outcome = std::variant<std::expected<T, E>, TaskCancelled, std::exception_ptr>;
        auto channel = core::oneshot<Outcome>();
        auto task = [](Lock lock, core::AsyncMutex::Guard guard, core::OneshotSender<Outcome> sender,
                       std::function<asio::awaitable<std::expected<T, E>>(T)> refresh,
                       T value) -> asio::awaitable<void> {
            std::optional<Outcome> outcome;
            try {
                auto got = co_await refresh(std::move(value));
                outcome.emplace(std::in_place_index<0>, std::move(got));
            } catch (const std::system_error& e) {
                if (e.code() == std::errc::operation_canceled || e.code() == asio::error::operation_aborted) {
                    outcome.emplace(std::in_place_index<1>, TaskCancelled{e.what()});
                } else {
                    outcome.emplace(std::in_place_index<2>, std::current_exception());
                }
            } catch (...) {
                outcome.emplace(std::in_place_index<2>, std::current_exception());
            }
            guard.unlock();
            (void)std::move(sender).send(std::move(*outcome));
            (void)lock;
        };
        core::runtime::spawn(task(std::move(lock), std::move(*guard), std::move(channel.first), std::move(steps.refresh),
                                  std::move(*value)));
        auto result = co_await channel.second.receive();
        // The task's frame went without a word: the runtime dropped it.
        if (!result) co_return std::unexpected(steps.refresh_cancelled(std::string(k_dropped_task)));
        if (auto* error = std::get_if<2>(&*result)) std::rethrow_exception(*error);
        if (auto* stopped = std::get_if<1>(&*result)) co_return std::unexpected(steps.refresh_cancelled(stopped->error));
        co_return std::move(std::get<0>(*result));
    }

    // The task error of a refresh task dropped by the runtime before it ended.
    static constexpr std::string_view k_dropped_task = "task was cancelled";

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<core::AsyncMutex>> m_entries;
};

} // namespace gw_oauth
