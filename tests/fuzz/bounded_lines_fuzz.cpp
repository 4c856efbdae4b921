// The bounded line reader: the same bytes read in random chunk sizes, with random waits
// abandoned (cancelled while a read is on its way) and started again, yield exactly the
// lines and errors of one whole read with a large buffer. The first bytes choose the
// reader's buffer size and line limit and seed the chunk sizes and the abandoned waits.
#include "fuzz.hpp"
#include "scripted_stream.hpp"

#include "gw_protocol/bounded_lines.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <random>
#include <string>
#include <vector>

using gw_protocol::BoundedLines;
using gw_protocol::LineResult;
using kf_fuzz::ScriptedStream;

namespace {

std::string describe(const LineResult& r) {
    if (!r) return "error: " + r.error().text();
    if (!*r) return "EOF";
    return "[" + **r + "]";
}

bool is_aborted(const LineResult& r) {
    return !r && r.error().kind() == gw_protocol::LineError::Kind::read &&
           r.error().read_error() == asio::error::operation_aborted;
}

// One wait; when `polls` is set, the wait is cancelled after that many handlers ran
// (unless it finished first).
LineResult next(asio::io_context& io, BoundedLines<ScriptedStream&>& lines, std::optional<int> polls) {
    std::optional<LineResult> out;
    bool started = false;
    asio::cancellation_signal signal;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The wait answers a cancellation itself; this frame must not throw it instead.
            co_await asio::this_coro::throw_if_cancelled(false);
            started = true;
            out = co_await lines.next_line();
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    io.restart();
    if (polls) {
        // A cancellation that comes before the wait has begun never reaches it: co_spawn
        // ends such a task with an exception of its own.
        while (!started) io.poll_one();
        for (int i = 0; i < *polls && !out; ++i) io.poll_one();
        if (!out) signal.emit(asio::cancellation_type::terminal);
    }
    io.run();
    FUZZ_CHECK(out.has_value());
    return std::move(*out);
}

// Whether a read ends with this outcome: the end of stream, or a refusal other than a
// line that is not UTF-8 (after a refused long line every call answers the same).
bool ends_reading(const LineResult& r) {
    if (r && !*r) return true;
    return !r && r.error().kind() != gw_protocol::LineError::Kind::invalid_utf8;
}

// Outcomes up to and including the one that ends the read.
template <class NextFn>
std::vector<std::string> read_all(std::size_t bytes, NextFn&& next_fn) {
    std::vector<std::string> out;
    for (std::size_t calls = 0; calls <= bytes + 2; ++calls) {
        LineResult r = next_fn();
        out.push_back(describe(r));
        if (ends_reading(r)) break;
    }
    return out;
}

// The whole read: a buffer larger than the input, and every wait in one task (a task
// of its own for each line cost most of the target's time, none of it the reader's).
// Not in the entry point: GCC 12 gives a coroutine lambda in an extern "C" function and
// the next lambda there of the same signature one symbol, and the unit does not assemble.
std::vector<std::string> read_whole(asio::io_context& io, std::string_view bytes, std::size_t limit) {
    ScriptedStream whole_stream{io.get_executor(), bytes, {}};
    BoundedLines<ScriptedStream&> whole(whole_stream, bytes.size() + 1, limit);
    std::vector<std::string> expected;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t calls = 0; calls <= bytes.size() + 2; ++calls) {
                LineResult r = co_await whole.next_line();
                expected.push_back(describe(r));
                if (ends_reading(r)) break;
            }
        },
        asio::detached);
    io.run();
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    std::size_t capacity = 1 + steer.byte() % 64;
    std::size_t limit = steer.byte();
    std::uint32_t seed = steer.u16();
    std::string_view bytes = steer.rest();
    if (bytes.size() > 1 << 16) return 0;

    asio::io_context io;
    const std::vector<std::string> expected = read_whole(io, bytes, limit);
    FUZZ_CHECK(!expected.empty());

    std::minstd_rand random(seed + 1);
    ScriptedStream chunked_stream{io.get_executor(), bytes, {}};
    for (std::size_t left = bytes.size(); left > 0;) {
        std::size_t chunk = 1 + random() % 17;
        chunked_stream.chunks.push_back(chunk);
        left -= std::min(left, chunk);
    }
    BoundedLines<ScriptedStream&> chunked(chunked_stream, capacity, limit);
    std::size_t abandoned = 0;
    auto got = read_all(bytes.size(), [&] {
        for (;;) {
            std::optional<int> polls;
            if (random() % 3 == 0) polls = static_cast<int>(random() % 4);
            LineResult r = next(io, chunked, polls);
            if (!is_aborted(r)) return r;
            FUZZ_CHECK(polls.has_value());
            FUZZ_CHECK(++abandoned <= 4 * bytes.size() + 64);
        }
    });
    FUZZ_CHECK(got == expected);

    // A refused line stays refused: the next call answers the same without reading.
    if (!expected.empty() && expected.back() == "error: frame exceeds byte limit")
        FUZZ_CHECK(describe(next(io, chunked, std::nullopt)) == expected.back());
    return 0;
}
