// `plugin_assets::blocking`: runs one closure that returns a value or an error text on the
// runtime's blocking pool and awaits it. A closure that does not complete (it threw) gives
// the text of that failure, so the plugin package commands answer it like any other error.
#pragma once

#include <core/runtime.hpp>

#include <asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace plugin_assets {

namespace detail {
template <class T>
struct expected_value;
template <class T>
struct expected_value<std::expected<T, std::string>> {
    using type = T;
};
} // namespace detail

// The text of a blocking task that ended by an exception.
std::string blocking_failure_text(std::exception_ptr error);

template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F job) {
    using R = std::invoke_result_t<F>;
    static_assert(std::is_same_v<R, std::expected<typename detail::expected_value<R>::type, std::string>>,
                  "the closure returns std::expected<T, std::string>");
    std::exception_ptr failure;
    try {
        co_return co_await core::runtime::spawn_blocking(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return R(std::unexpect, blocking_failure_text(failure));
}

} // namespace plugin_assets
