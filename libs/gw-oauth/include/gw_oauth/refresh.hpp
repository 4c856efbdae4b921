// One refresh at a time per key: `SingleFlight` hands out one asynchronous lock per key
// (a connection), kept alive only by the callers that hold it, and `SingleFlight::refresh`
// runs a refresh under that lock as a task of its own, so that it completes and stores its
// result even when the caller that started it stops waiting.
#pragma once

#include <core/async_mutex.hpp>
#include <core/oneshot.hpp>
#include <core/runtime.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace gw_oauth {

class SingleFlight {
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
        // The failure when the refresh task ends without a result.
        E lost;
        // The failure when the wait for the lock is cancelled.
        E cancelled;
    };

    // Takes the key's lock, re-reads, and returns the re-read value when it no longer
    // needs a refresh (a refresh that held the lock before has stored it); otherwise
    // starts the refresh as a task that takes the lock with it and waits for its result.
    template <class T, class E>
    asio::awaitable<std::expected<T, E>> refresh(std::string key, Steps<T, E> steps) {
        Lock lock = lock_for(key);
        auto guard = co_await lock->lock();
        if (!guard) co_return std::unexpected(std::move(steps.cancelled));
        auto value = steps.reread();
        if (!value || !steps.needed(*value)) co_return value;  // the guard goes with this frame
        auto channel = core::oneshot<std::expected<T, E>>();
        auto task = [](Lock lock, core::AsyncMutex::Guard guard, core::OneshotSender<std::expected<T, E>> sender,
                       std::function<asio::awaitable<std::expected<T, E>>(T)> refresh,
                       T value) -> asio::awaitable<void> {
            auto result = co_await refresh(std::move(value));
            guard.unlock();
            (void)std::move(sender).send(std::move(result));
            (void)lock;
        };
        core::runtime::spawn(task(std::move(lock), std::move(*guard), std::move(channel.first), std::move(steps.refresh),
                                  std::move(*value)));
        auto result = co_await channel.second.receive();
        if (!result) co_return std::unexpected(std::move(steps.lost));
        co_return std::move(*result);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<core::AsyncMutex>> m_entries;
};

} // namespace gw_oauth
