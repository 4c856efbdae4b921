// Blocking work whose exceptions become a text: for callers that turn a job that threw
// into a failure value of their own instead of letting the exception cross into them.
#pragma once

#include "core/runtime.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace core::runtime {

// Runs `job` on the blocking pool: its result, or the text of what it threw
// (`unknown` for a throw that is no std::exception).
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> spawn_blocking_caught(F job,
                                                                                        std::string_view unknown) {
    std::string failure;
    try {
        co_return co_await spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = std::string(unknown);
    }
    co_return std::unexpected(std::move(failure));
}

} // namespace core::runtime
