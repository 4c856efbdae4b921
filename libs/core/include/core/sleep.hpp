// A pause on the calling coroutine's executor.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>

namespace core {

// Waits `pause`. A cancelled wait ends early and quietly: a caller that must stop on
// cancellation checks for it afterwards.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration pause);

} // namespace core
