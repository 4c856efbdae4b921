// Work of the account that runs on the runtime's blocking pool (state changes and the
// account.json writes that go with them), awaited by the task that hands it over. A
// step that throws ends its waiter with the step's own "... task panicked" text.
#pragma once

#include <core/runtime.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

namespace account::detail {

template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(F f, const char* panic_text) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        auto job = [fn = std::move(f)]() mutable -> bool {
            try {
                fn();
                return true;
            } catch (...) {
                return false;
            }
        };
        bool done = co_await core::runtime::spawn_blocking(std::move(job));
        if (!done) throw std::runtime_error(panic_text);
    } else {
        auto job = [fn = std::move(f)]() mutable -> std::optional<R> {
            try {
                return std::optional<R>(fn());
            } catch (...) {
                return std::nullopt;
            }
        };
        std::optional<R> out = co_await core::runtime::spawn_blocking(std::move(job));
        if (!out) throw std::runtime_error(panic_text);
        co_return std::move(*out);
    }
}

} // namespace account::detail
