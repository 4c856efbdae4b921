// A relay connection's byte stream: plain TCP, or TLS over TCP, behind one pair of
// read and write calls, for the relay client and the relay server alike.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstddef>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

namespace p2p::detail {

class RelayStream {
public:
    using Socket = asio::ip::tcp::socket;
    using Tls = asio::ssl::stream<Socket>;
    using IoResult = std::tuple<std::error_code, std::size_t>;

    explicit RelayStream(Socket socket) : m_stream(std::in_place_type<Socket>, std::move(socket)) {}
    RelayStream(Socket socket, asio::ssl::context& context)
        : m_stream(std::in_place_type<Tls>, std::move(socket), context) {}

    bool is_tls() const { return std::holds_alternative<Tls>(m_stream); }
    Tls& tls() { return std::get<Tls>(m_stream); }
    Socket& socket() {
        if (auto* plain = std::get_if<Socket>(&m_stream)) return *plain;
        return std::get<Tls>(m_stream).next_layer();
    }

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) {
        constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
        if (auto* plain = std::get_if<Socket>(&m_stream)) co_return co_await plain->async_read_some(buffer, token);
        co_return co_await std::get<Tls>(m_stream).async_read_some(buffer, token);
    }

    template <class ConstBufferSequence>
    asio::awaitable<IoResult> write(const ConstBufferSequence& buffers) {
        constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
        if (auto* plain = std::get_if<Socket>(&m_stream)) co_return co_await asio::async_write(*plain, buffers, token);
        co_return co_await asio::async_write(std::get<Tls>(m_stream), buffers, token);
    }

    // Closes the socket at once; reads and writes in flight end with an error.
    void close() {
        std::error_code ignored;
        socket().shutdown(Socket::shutdown_both, ignored);
        socket().close(ignored);
    }

private:
    std::variant<Socket, Tls> m_stream;
};

} // namespace p2p::detail
