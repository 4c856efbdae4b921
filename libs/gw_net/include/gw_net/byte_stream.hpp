// One byte stream to a daemon, whatever carries it (a Unix socket, a child's pipes, a
// QUIC stream), as two boxed halves: a reader and a writer behind small interfaces, so
// that the line reader, the connection and the dial need not know the transport.
//
// The boxes offer Asio's async_read_some / async_write_some shape for coroutines only:
// whatever completion token is passed, the call is an awaitable of (error, bytes), which
// is what `co_await s.async_read_some(b, as_tuple(use_awaitable))` expects. A cancelled
// wait (the losing side of a race) completes with operation_aborted and has taken no
// bytes unless its count says so.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace gw_net {

using IoResult = std::tuple<std::error_code, std::size_t>;

// The reading side. A read of 0 bytes without an error (or the error eof) is the end of
// the stream.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) = 0;
    // Reads some bytes now, without waiting and without passing through the executor:
    // what read_some would have read, or nothing when that would have to wait (or the
    // transport cannot tell).
    virtual std::optional<IoResult> try_read_some(asio::mutable_buffer) { return std::nullopt; }
};

// The writing side. Dropping it closes the write direction: the peer reads end of input.
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Writes some bytes of the buffers, in order; partial writes are normal.
    virtual asio::awaitable<IoResult> write_some(std::span<const asio::const_buffer> buffers) = 0;
    // Pushes out anything the writer buffers itself; the transports here buffer nothing.
    virtual asio::awaitable<std::error_code> flush() { co_return std::error_code{}; }
    // Writes some bytes now, without waiting and without passing through the executor:
    // what write_some would have written, or nothing when that would have to wait (or
    // the transport cannot tell). A writer that answers here buffers nothing (flush is
    // a no-op for it).
    virtual std::optional<IoResult> try_write_some(std::span<const asio::const_buffer>) { return std::nullopt; }
};

// A boxed reader with the async_read_some shape (see the file comment).
class BoxedReader {
public:
    BoxedReader() = default;
    explicit BoxedReader(std::unique_ptr<ByteReader> inner) : m_inner(std::move(inner)) {}

    template <class MutableBufferSequence, class Token>
    asio::awaitable<IoResult> async_read_some(const MutableBufferSequence& buffers, Token&&) {
        return m_inner->read_some(first_buffer(buffers));
    }

    // See ByteReader::try_read_some.
    std::optional<IoResult> try_read_some(asio::mutable_buffer buffer) { return m_inner->try_read_some(buffer); }

    explicit operator bool() const { return static_cast<bool>(m_inner); }
    ByteReader* get() const { return m_inner.get(); }

private:
    template <class Buffers>
    static asio::mutable_buffer first_buffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() != 0) return b;
        }
        return {};
    }

    std::unique_ptr<ByteReader> m_inner;
};

// A boxed writer with the async_write_some shape (see the file comment).
class BoxedWriter {
public:
    BoxedWriter() = default;
    explicit BoxedWriter(std::unique_ptr<ByteWriter> inner) : m_inner(std::move(inner)) {}

    template <class ConstBufferSequence, class Token>
    asio::awaitable<IoResult> async_write_some(const ConstBufferSequence& buffers, Token&&) {
        std::vector<asio::const_buffer> list;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            list.emplace_back(*it);
        }
        // The vector lives in this frame while the inner write runs.
        co_return co_await m_inner->write_some(std::span<const asio::const_buffer>(list));
    }

    asio::awaitable<std::error_code> flush() { return m_inner->flush(); }
    // See ByteWriter::try_write_some.
    std::optional<IoResult> try_write_some(std::span<const asio::const_buffer> buffers) {
        return m_inner->try_write_some(buffers);
    }

    explicit operator bool() const { return static_cast<bool>(m_inner); }
    ByteWriter* get() const { return m_inner.get(); }
    // Drops the writer, which closes the write direction.
    void reset() { m_inner.reset(); }

private:
    std::unique_ptr<ByteWriter> m_inner;
};

// The two halves of one stream.
struct StreamHalves {
    BoxedReader read;
    BoxedWriter write;
};

namespace detail {

// One transfer of `stream` now, without waiting: `transfer(ec)` (a synchronous read_some
// or write_some) after the stream has been put in non-blocking mode once (`non_blocking`
// records that); nothing when it would have to wait or the mode cannot be set.
template <class Stream, class Transfer>
std::optional<IoResult> transfer_now(Stream& stream, bool& non_blocking, Transfer transfer) {
    std::error_code ec;
    if (!non_blocking) {
        stream.non_blocking(true, ec);
        if (ec) return std::nullopt;
        non_blocking = true;
    }
    std::size_t n = transfer(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    return IoResult{ec, n};
}

} // namespace detail

// The reading side of any Asio stream held in a shared pointer (both halves of one socket
// share it).
template <class Stream>
class StreamReader final : public ByteReader {
public:
    explicit StreamReader(std::shared_ptr<Stream> stream) : m_stream(std::move(stream)) {}
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] =
            co_await m_stream->async_read_some(buffer, asio::experimental::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }
    std::optional<IoResult> try_read_some(asio::mutable_buffer buffer) override {
        if constexpr (requires(Stream& s, std::error_code& ec) {
                          s.non_blocking(true, ec);
                          s.read_some(buffer, ec);
                      }) {
            return detail::transfer_now(*m_stream, m_non_blocking,
                                        [&](std::error_code& ec) { return m_stream->read_some(buffer, ec); });
        } else {
            return std::nullopt;
        }
    }

private:
    std::shared_ptr<Stream> m_stream;
    bool m_non_blocking = false;
};

// The writing side of any Asio stream held in a shared pointer. `on_drop` runs when the
// writer goes (a socket shuts its send direction there; a pipe is closed by its owner).
template <class Stream, class OnDrop>
class StreamWriter final : public ByteWriter {
public:
    StreamWriter(std::shared_ptr<Stream> stream, OnDrop on_drop) : m_stream(std::move(stream)), m_on_drop(on_drop) {}
    ~StreamWriter() override { m_on_drop(*m_stream); }
    asio::awaitable<IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
        auto [ec, n] =
            co_await m_stream->async_write_some(buffers, asio::experimental::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }
    std::optional<IoResult> try_write_some(std::span<const asio::const_buffer> buffers) override {
        if constexpr (requires(Stream& s, std::error_code& ec) {
                          s.non_blocking(true, ec);
                          s.write_some(buffers, ec);
                      }) {
            return detail::transfer_now(*m_stream, m_non_blocking,
                                        [&](std::error_code& ec) { return m_stream->write_some(buffers, ec); });
        } else {
            return std::nullopt;
        }
    }

private:
    std::shared_ptr<Stream> m_stream;
    OnDrop m_on_drop;
    bool m_non_blocking = false;
};

// Both halves over one socket-like stream; dropping the writer shuts down sending.
template <class Socket>
StreamHalves socket_halves(Socket socket) {
    auto shared = std::make_shared<Socket>(std::move(socket));
    auto shut = [](Socket& s) {
        std::error_code ec;
        s.shutdown(Socket::shutdown_send, ec);
    };
    return StreamHalves{BoxedReader(std::make_unique<StreamReader<Socket>>(shared)),
                        BoxedWriter(std::make_unique<StreamWriter<Socket, decltype(shut)>>(shared, shut))};
}

// A reader and a writer over two separate streams (a child's standard output and input,
// say); dropping the writer closes its stream.
template <class In, class Out>
StreamHalves separate_halves(In in, Out out) {
    auto close = [](Out& s) {
        std::error_code ec;
        s.close(ec);
    };
    return StreamHalves{BoxedReader(std::make_unique<StreamReader<In>>(std::make_shared<In>(std::move(in)))),
                        BoxedWriter(std::make_unique<StreamWriter<Out, decltype(close)>>(
                            std::make_shared<Out>(std::move(out)), close))};
}

} // namespace gw_net
