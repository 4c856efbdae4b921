// ConnActivity: what a machine's connection and its requests share: when bytes last came
// from the daemon, whether a line is partway in, how many foreground requests are in
// flight, and the two notifications around that count. ActivityReader stamps the record
// on every read; Foreground is the guard a foreground request holds.
#pragma once

#include "gateway/clock.hpp"

#include "core/notify.hpp"
#include "gw_net/byte_stream.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace gateway {

struct ConnActivity {
    core::Notify changed;  // one waiter: signalled each time a foreground request ends
    core::Notify idle;     // every waiter: signalled when the foreground count drops to zero
    // Milliseconds since the activity epoch plus one at the last read of at least one
    // byte; 0 while nothing was read.
    std::atomic<std::uint64_t> last_read_ms{0};
    std::atomic<std::uint64_t> foreground{0};
    // The last byte read was not a line feed: a line is arriving.
    std::atomic<bool> mid_line{false};
};

namespace activity_epoch {
// The process-wide origin of `last_read_ms`, fixed on first use (real steady time).
[[nodiscard]] Clock::time_point epoch();
} // namespace activity_epoch

// The stamp for `now`: milliseconds since the epoch plus one; 1 when `now` is earlier.
[[nodiscard]] std::uint64_t activity_stamp(Clock::time_point now);

// Milliseconds since the last read as of `now` (the stamp of now minus last_read_ms,
// floored at 0). Meaningful only when last_read_ms is not 0.
[[nodiscard]] std::uint64_t millis_since_read(const ConnActivity& activity, Clock::time_point now);

// Held by one foreground request; counts it in `foreground` while it lives. Releasing
// signals `idle` to every waiter when the count reaches zero, then `changed` once.
class Foreground {
public:
    explicit Foreground(std::shared_ptr<ConnActivity> activity);
    Foreground(Foreground&&) noexcept = default;
    Foreground& operator=(Foreground&&) = delete;
    Foreground(const Foreground&) = delete;
    ~Foreground();

private:
    std::shared_ptr<ConnActivity> m_activity;
};

// The read half of a connection that stamps the machine's ConnActivity after every read
// that delivers bytes (same async_read_some shape as gw_net::BoxedReader).
class ActivityReader {
public:
    ActivityReader(gw_net::BoxedReader inner, std::shared_ptr<ConnActivity> activity, std::shared_ptr<Clock> clock)
        : m_inner(std::move(inner)), m_activity(std::move(activity)), m_clock(std::move(clock)) {}

    template <class MutableBufferSequence, class Token>
    asio::awaitable<gw_net::IoResult> async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            first = *it;
            if (first.size() != 0) break;
        }
        auto [ec, n] = co_await m_inner.async_read_some(first, std::forward<Token>(token));
        if (!ec && n > 0) stamp(static_cast<const char*>(first.data())[n - 1]);
        co_return gw_net::IoResult{ec, n};
    }

private:
    void stamp(char last);

    gw_net::BoxedReader m_inner;
    std::shared_ptr<ConnActivity> m_activity;
    std::shared_ptr<Clock> m_clock;
};

} // namespace gateway
