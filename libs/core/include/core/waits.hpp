// A pause and a cancellation check for coroutines on the runtime.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>

namespace core {

// Waits `pause`. A cancelled wait ends early and quietly: a caller that must stop on
// cancellation checks for it afterwards.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration pause);

// Whether the calling coroutine has been asked to stop (its cancellation state).
asio::awaitable<bool> was_cancelled();

} // namespace core
