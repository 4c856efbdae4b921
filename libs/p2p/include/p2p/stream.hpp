// The two halves of a bidirectional peer-to-peer stream. Each half is an Asio async byte
// stream in the coroutine-only shape of gw_net's boxes: whatever completion token is
// given, `async_read_some` / `async_write_some` are awaitables of (error, bytes), so the
// line reader, `write_line` and byte pumps take them as they are. A cancelled read (the
// losing side of a race) ends with operation_aborted and has taken no bytes.
//
// Written bytes stay in a bounded send buffer until the peer acknowledges them; a full
// buffer makes writers wait. Read bytes give their credit back to the peer, so a reader
// that stops reading stalls its own stream and no other.
//
// Dropping the send half finishes the stream unless it was reset; dropping the receive
// half before the end stops it with code 0. Both halves dropped free the stream.
#pragma once

#include <core/notify.hpp>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace p2p {

namespace detail {

// The state one stream's halves share with the transport that carries it (the QUIC
// driver, or a test's far end). Every field is guarded by `mutex`; the notifies wake the
// halves' waiters, and `wake` tells the transport that something changed.
struct StreamCore {
    static constexpr std::size_t chunk_size = 16 * 1024;

    struct Chunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t used = 0;
    };

    // Room a writer took for bytes it copies without the lock: `len` bytes of `chunk`
    // from `from` on.
    struct Fill {
        Chunk* chunk;
        std::size_t from;
        std::size_t len;
    };
    // Chunks one write fills at most: the whole send buffer at the default size.
    static constexpr std::size_t max_fill_parts = 65;
    // Chunks one read copies from at most.
    static constexpr std::size_t max_read_parts = 16;

    explicit StreamCore(std::size_t send_capacity);
    ~StreamCore();
    StreamCore(const StreamCore&) = delete;
    StreamCore& operator=(const StreamCore&) = delete;

    // How many stream states exist in this process right now: what tests of the library
    // count to see that streams are freed.
    static std::size_t live();

    std::mutex mutex;
    std::function<void()> wake;  // set by the transport before the halves are handed out

    // Receiving: bytes that arrived and were not read yet, then the end or an error.
    std::deque<std::vector<std::uint8_t>> rx;
    std::size_t rx_front = 0;       // bytes of rx.front() already read
    std::size_t rx_bytes = 0;
    bool rx_fin = false;            // the peer finished and every byte is in `rx`
    std::optional<std::string> rx_error;
    std::vector<std::vector<std::uint8_t>> rx_spare;  // read chunks kept for the next bytes
    bool rx_reading = false;        // a reader is copying from the front chunks
    std::uint64_t credit = 0;       // bytes read that the transport has not given back
    std::optional<std::uint64_t> stop_code;  // a stop the transport has still to send
    bool rx_stopped = false;
    core::Notify rx_notify;

    // Sending: chunks from offset `tx_base` on; [tx_acked, tx_sent) is in flight and
    // [tx_sent, tx_written) waits for the transport. Chunk memory never moves.
    std::deque<Chunk> tx;
    std::vector<std::unique_ptr<std::uint8_t[]>> tx_spare;  // acknowledged chunks kept for the writer
    std::uint64_t tx_base = 0;
    std::uint64_t tx_acked = 0;
    std::uint64_t tx_sent = 0;
    std::uint64_t tx_written = 0;
    std::size_t send_capacity;
    bool tx_filling = false;       // a writer is copying into room it took (see `reserve`)
    bool tx_fill_waiting = false;  // another writer waits for it to publish
    bool fin_requested = false;
    bool fin_sent = false;
    std::optional<std::uint64_t> reset_code;  // the application's reset
    bool reset_sent = false;
    std::optional<std::string> tx_error;
    core::Notify tx_notify;

    bool send_open = true;  // the send half is alive
    bool recv_open = true;  // the receive half is alive

    // Transport side, with `mutex` held: appends received bytes (ignored once stopped).
    void push_received(std::span<const std::uint8_t> bytes, bool fin);
    // Transport side: the peer acknowledged everything below `offset`.
    void acknowledge(std::uint64_t offset);
    // Transport side: both directions fail with `text` (a reset, a closed connection).
    void fail(const std::string& text, bool rx_side, bool tx_side);
    // Reader side: `n` bytes from the front were copied out (see `rx_reading`).
    void consume(std::size_t n);
    // Reader side: the front chunk of `rx` has been read.
    void pop_read_chunk();
    // Writer side: takes room for up to `want` bytes after `tx_written` (adding chunks),
    // at most `max_parts` pieces, and marks the stream as filling. `taken` is the total;
    // the return value is the count of pieces.
    std::size_t reserve(std::size_t want, Fill* parts, std::size_t max_parts, std::size_t& taken);
    // Writer side: the reserved bytes were copied; the transport may send them.
    void publish(const Fill* parts, std::size_t count, std::size_t taken);
    // Writer side: memory for one more chunk of `tx`.
    std::unique_ptr<std::uint8_t[]> new_tx_chunk();
    // Bytes the transport may send now, as up to `max` spans from `tx_sent` on.
    std::size_t pending_spans(std::span<const std::uint8_t>* out, std::size_t max) const;

    void wake_transport() const {
        if (wake) wake();
    }
};

} // namespace detail

using IoResult = std::tuple<std::error_code, std::size_t>;

// The outcome of a read: a count of bytes (at least one), the end of the stream
// (nullopt), or the error's text.
using ReadResult = std::expected<std::optional<std::size_t>, std::string>;

class SendStream {
public:
    SendStream() = default;
    // `owner` keeps whatever carries the stream alive while the half lives.
    SendStream(std::shared_ptr<detail::StreamCore> core, std::shared_ptr<void> owner)
        : m_core(std::move(core)), m_owner(std::move(owner)) {}
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&& other) noexcept;
    ~SendStream();

    // Writes every byte, waiting while the send buffer is full. Fails with the stream's
    // error text (stopped by the peer, reset, connection closed, already finished).
    [[nodiscard]] asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes);
    // No more data: the peer reads the end once everything before it arrived.
    std::expected<void, std::string> finish();
    // Abandons the stream's sending side with an application error code. On a stream this
    // side opened that the peer has not seen yet (nothing of it acknowledged or answered),
    // the peer is asked to stop its side too, with the same code: a peer takes a reset
    // that comes first for the end of the whole stream and would never answer.
    void reset(std::uint64_t code);

    template <class ConstBufferSequence, class Token>
    asio::awaitable<IoResult> async_write_some(const ConstBufferSequence& buffers, Token&&) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            if (b.size() != 0) return write_some({static_cast<const std::uint8_t*>(b.data()), b.size()});
        }
        return write_some({});
    }
    asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes);

    explicit operator bool() const { return static_cast<bool>(m_core); }
    const std::shared_ptr<detail::StreamCore>& core() const { return m_core; }

private:
    void release();
    std::shared_ptr<detail::StreamCore> m_core;
    std::shared_ptr<void> m_owner;
};

class RecvStream {
public:
    RecvStream() = default;
    RecvStream(std::shared_ptr<detail::StreamCore> core, std::shared_ptr<void> owner)
        : m_core(std::move(core)), m_owner(std::move(owner)) {}
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&& other) noexcept;
    ~RecvStream();

    // Reads up to `into.size()` bytes.
    [[nodiscard]] asio::awaitable<ReadResult> read(std::span<std::uint8_t> into);
    // Tells the peer to stop sending, with an application error code; bytes not read are
    // dropped and later reads fail.
    void stop(std::uint64_t code);

    template <class MutableBufferSequence, class Token>
    asio::awaitable<IoResult> async_read_some(const MutableBufferSequence& buffers, Token&&) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() != 0) return read_some({static_cast<std::uint8_t*>(b.data()), b.size()});
        }
        return read_some({});
    }
    // End of stream is (eof, 0); a reset or closed connection is connection_reset.
    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> into);

    explicit operator bool() const { return static_cast<bool>(m_core); }
    const std::shared_ptr<detail::StreamCore>& core() const { return m_core; }

private:
    void release();
    std::shared_ptr<detail::StreamCore> m_core;
    std::shared_ptr<void> m_owner;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

} // namespace p2p
