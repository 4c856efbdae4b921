// Newline-delimited text frames read from any asynchronous byte stream, with a per-line
// byte limit enforced while the line is still arriving, so that a peer can never make us
// buffer an unbounded line. Everything already taken from the stream lives inside the
// reader, so a wait for the next line may be abandoned (lost race, cancellation) and
// started again later without losing or duplicating a byte.
//
// Races: when `next_line` is one side of `||` (or any other cancellable race), run the
// racing coroutines on one strand or on a single-threaded context. Then a wait that loses
// the race sees its cancellation before it takes any byte out of the buffer.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace gw_protocol {

// The refusal of a line longer than the reader's limit. A value without fields.
struct FrameTooLarge {
    static constexpr std::string_view text = "frame exceeds byte limit";
    static constexpr std::string_view debug_name = "FrameTooLarge";
    bool operator==(const FrameTooLarge&) const = default;
};

// Where a byte sequence stops being UTF-8: the bytes before `valid_up_to` are valid; the
// bad sequence is `error_len` bytes long, or absent when the input ended inside a sequence.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;
    std::string text() const;
    bool operator==(const Utf8Error&) const = default;
};

// Returns the first UTF-8 fault of `bytes`, or nothing when all of it is valid UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] std::optional<Utf8Error> check_utf8(std::string_view bytes);

// The failure of one `next_line` call.
//   read:            the stream's own read error (pending bytes are kept)
//   frame_too_large: an input/output error of kind "invalid data" carrying FrameTooLarge
//   invalid_utf8:    an input/output error of kind "invalid data" carrying the Utf8Error;
//                    the line is consumed, and the next call reads the next line
class LineError {
public:
    enum class Kind { read, frame_too_large, invalid_utf8 };

    static LineError read_failed(std::error_code code) { return LineError(Kind::read, code, {}); }
    static LineError frame_too_large() { return LineError(Kind::frame_too_large, {}, {}); }
    // `line_bytes`: the length of the refused line, as a line would have been returned.
    static LineError invalid_utf8(Utf8Error error, std::size_t line_bytes = 0) {
        LineError e(Kind::invalid_utf8, {}, error);
        e.m_line_bytes = line_bytes;
        return e;
    }

    Kind kind() const { return m_kind; }
    // True for the two errors of kind "invalid data".
    bool is_invalid_data() const { return m_kind != Kind::read; }
    // The inner error of an over-long line, when this is one.
    std::optional<FrameTooLarge> inner_frame_too_large() const {
        if (m_kind == Kind::frame_too_large) return FrameTooLarge{};
        return std::nullopt;
    }
    // The stream's error (kind read), else an empty code.
    std::error_code read_error() const { return m_code; }
    // The UTF-8 fault (kind invalid_utf8), else a default value.
    const Utf8Error& utf8_error() const { return m_utf8; }
    // The length of the line that was not UTF-8 (kind invalid_utf8), else 0.
    std::size_t line_bytes() const { return m_line_bytes; }

    // "frame exceeds byte limit", the UTF-8 fault's text, or the stream error's message.
    std::string text() const;

    bool operator==(const LineError&) const = default;

private:
    LineError(Kind kind, std::error_code code, Utf8Error utf8) : m_kind(kind), m_code(code), m_utf8(utf8) {}
    Kind m_kind;
    std::error_code m_code;
    Utf8Error m_utf8;
    std::size_t m_line_bytes = 0;
};

// One call's outcome: a line (without "\n" and one "\r" before it), end of stream
// (nullopt), or the error.
using LineResult = std::expected<std::optional<std::string>, LineError>;

// `Stream` is any Asio AsyncReadStream (a socket, a pipe descriptor, a wrapper around one),
// held by value; use a reference type to borrow one.
template <class Stream>
class BoundedLines {
public:
    // `buffer_capacity` is the read buffer's size (at least one byte); `limit` the most
    // bytes a line may have, counted without its terminator.
    BoundedLines(Stream stream, std::size_t buffer_capacity, std::size_t limit)
        : m_stream(std::forward<Stream>(stream)),
          m_capacity(buffer_capacity == 0 ? 1 : buffer_capacity),
          m_buffer(std::make_unique<char[]>(m_capacity)),
          m_limit(limit) {}

    BoundedLines(BoundedLines&&) = default;
    BoundedLines& operator=(BoundedLines&&) = default;

    // Waits for the next line. Once a line has been refused as too large every later call
    // answers FrameTooLarge without reading. A cancelled wait answers the read error
    // operation_aborted and keeps every byte it had taken in.
    asio::awaitable<LineResult> next_line() {
        if (m_failed) co_return std::unexpected(LineError::frame_too_large());
        co_await asio::this_coro::throw_if_cancelled(false);
        for (;;) {
            if (m_begin == m_end) {
                if (auto stopped = co_await cancelled(); stopped) co_return aborted();
                m_begin = m_end = 0;
                // A line that already holds a whole buffer's worth is read straight onto its
                // end, so long lines are copied once, not through the buffer and again into
                // the line; a short line cut by the buffer's end is only appended to.
                const bool onto_line = m_pending.size() >= m_capacity && m_pending.size() <= m_limit;
                std::size_t kept = m_pending.size();
                std::error_code ec;
                std::size_t n = 0;
                if (onto_line) {
                    std::size_t room = std::min(m_capacity, m_limit + 1 - kept);
                    grow_pending(kept + room);
                    auto [read_ec, got] = co_await m_stream.async_read_some(
                        asio::buffer(m_pending.data() + kept, room), asio::experimental::as_tuple(asio::use_awaitable));
                    ec = read_ec;
                    n = got;
                    // The line keeps what comes before a line feed; the feed and what follows
                    // go to the buffer, where the steps below find them as usual.
                    const char* fresh = m_pending.data() + kept;
                    const void* newline = std::memchr(fresh, '\n', n);
                    std::size_t line_part = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - fresh) : n;
                    std::memcpy(m_buffer.get(), fresh + line_part, n - line_part);
                    m_end = n - line_part;
                    m_pending.resize(kept + line_part);
                    if (!newline && too_large(m_pending.size(), m_pending.empty() ? '\0' : m_pending.back()))
                        co_return refuse();
                } else {
                    auto [read_ec, got] = co_await m_stream.async_read_some(
                        asio::buffer(m_buffer.get(), m_capacity), asio::experimental::as_tuple(asio::use_awaitable));
                    ec = read_ec;
                    n = got;
                    m_end = n;
                }
                check_buffered_lines();
                if (ec == asio::error::eof || (!ec && n == 0)) {
                    if (m_end != 0 || m_pending.size() != kept) continue; // bytes before the end come first
                    if (m_pending.empty()) co_return std::optional<std::string>();
                    co_return finish(false, false);
                }
                if (ec) co_return std::unexpected(LineError::read_failed(ec));
                // Lost a race while the bytes were on their way: keep them for the next call.
                if (auto stopped = co_await cancelled(); stopped) co_return aborted();
                if (m_begin == m_end) continue;
            }

            if (auto taken = take_buffered()) co_return std::move(*taken);
        }
    }

    // The next line when it already lies whole in the buffer, without waiting: what
    // `next_line` would answer at once. Nothing when the buffered bytes end inside a line
    // (they are kept for `next_line`, which reads on). A caller that takes lines as fast as
    // they come calls this first and waits with `next_line` only when it answers nothing,
    // so a buffer full of short lines costs no suspension per line.
    std::optional<LineResult> buffered_line() {
        if (m_failed) return LineResult(std::unexpected(LineError::frame_too_large()));
        if (m_begin == m_end) return std::nullopt;
        return take_buffered();
    }

    bool failed() const { return m_failed; }
    Stream& stream() { return m_stream; }

private:
    // Takes the buffered bytes up to the next line feed: the line when one ends there (or
    // the refusal of one too long), else nothing, with the bytes kept as the line's start.
    std::optional<LineResult> take_buffered() {
        const char* data = m_buffer.get() + m_begin;
        std::size_t available = m_end - m_begin;
        const void* newline = std::memchr(data, '\n', available);
        std::size_t chunk = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) : available;

        char last = chunk > 0 ? data[chunk - 1] : (m_pending.empty() ? '\0' : m_pending.back());
        if (too_large(m_pending.size() + chunk, last)) return refuse();

        // A line that lies whole in the part of the buffer checked at once needs no
        // check of its own.
        const bool checked = newline && m_pending.empty() && m_begin + chunk <= m_checked_end;
        if (newline && m_pending.empty()) {
            // A line that lies whole in the buffer goes from it straight into its string:
            // one allocation, no pending line in between.
            std::string_view line(data, chunk);
            if (line.ends_with('\r')) line.remove_suffix(1);
            m_begin += chunk + 1;
            if (auto fault = refusal(line, checked)) return fault;
            return std::optional<LineResult>(std::in_place, std::in_place, std::in_place, line);
        }
        m_pending.append(data, chunk);
        m_begin += chunk;
        if (!newline) return std::nullopt;
        ++m_begin;
        return finish(true, checked);
    }

    static asio::awaitable<bool> cancelled() {
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none;
    }
    static LineResult aborted() {
        return std::unexpected(LineError::read_failed(asio::error::operation_aborted));
    }

    // Whether a line of `length` bytes so far, ending in `last`, is over the limit. One
    // byte over may still be the "\r" of a "\r\n" terminator.
    bool too_large(std::size_t length, char last) const {
        return length > m_limit && !(length == m_limit + 1 && last == '\r');
    }

    LineResult refuse() {
        m_failed = true;
        std::string().swap(m_pending);
        return std::unexpected(LineError::frame_too_large());
    }

    // Makes the pending line `size` bytes long without writing the new bytes (the read
    // that follows fills them). A line that outgrows the buffer gets its storage reserved
    // once, at the limit: that takes address space only, each page is touched when bytes
    // first land on it, and the line is never moved (growing by doubling copies it into
    // fresh pages again and again, and faulting fresh pages in is what a long line costs).
    void grow_pending(std::size_t size) {
        if (m_pending.capacity() < m_limit + 1) m_pending.reserve(m_limit + 1);
        m_pending.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }

    // After a read into the buffer: checks the lines that begin and end in it as one run of
    // bytes, from the first line that begins there up to the last line feed. A line feed is
    // never part of a longer UTF-8 sequence, so when the run is valid so is each of its
    // lines; when it is not, every line is checked alone, which finds the fault's place.
    // Checking short lines one at a time cost more in the calls than in the bytes.
    void check_buffered_lines() {
        m_checked_end = 0;
        if (m_end == 0) return;
        const char* data = m_buffer.get();
        const void* last = memrchr(data, '\n', m_end);
        if (!last) return;
        std::size_t from = 0;
        if (!m_pending.empty()) {
            const void* first = std::memchr(data, '\n', m_end);
            from = static_cast<std::size_t>(static_cast<const char*>(first) - data) + 1;
        }
        const auto to = static_cast<std::size_t>(static_cast<const char*>(last) - data);
        if (from < to && check_utf8(std::string_view(data + from, to - from))) return;
        m_checked_end = to;
    }

    // What a finished `line` (its terminator taken off) answers instead of itself: the
    // refusal of one over the limit, which ends the reader, or its UTF-8 fault unless it
    // lies in bytes already checked.
    std::optional<LineResult> refusal(std::string_view line, bool checked) {
        if (line.size() > m_limit) {
            m_failed = true;
            return LineResult(std::unexpected(LineError::frame_too_large()));
        }
        if (!checked) {
            if (auto bad = check_utf8(line)) return LineResult(std::unexpected(LineError::invalid_utf8(*bad, line.size())));
        }
        return std::nullopt;
    }

    LineResult finish(bool newline, bool checked) {
        std::string line = std::exchange(m_pending, std::string());
        if (newline && line.ends_with('\r')) line.pop_back();
        if (auto fault = refusal(line, checked)) return std::move(*fault);
        return LineResult(std::in_place, std::in_place, std::move(line));
    }

    Stream m_stream;
    std::size_t m_capacity;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    // The buffer's lines that end at or before this offset were checked as UTF-8 at once.
    std::size_t m_checked_end = 0;
    std::string m_pending;
    std::size_t m_limit;
    bool m_failed = false;
};

} // namespace gw_protocol
