// Runs a task and keeps its result in a caller's optional: a task of any result type
// becomes a task without one, which code compiled once can spawn and wait for. Spawning
// with asio::use_future instead instantiates a long chain of Asio templates for every
// result type (about 160 functions each at -O0).
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace core {

template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> task, std::optional<T>& out) {
    T value = co_await std::move(task);
    out.emplace(std::move(value));
}

} // namespace core
