// Unix stream connections through Asio's local sockets.
#include "platform/unix/socket.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/un.h>

namespace platform::unix {
namespace {

using Socket = asio::local::stream_protocol::socket;

// Dials a Unix stream socket by path and hands the connection on as separate read and write
// halves. The path is checked before any socket exists, and failures come back as error codes;
// accepts makes the same dial and keeps only whether it worked.
bool fits_socket_address(const std::string& path) {
    // The strict comparison leaves room for the closing NUL: with a 108-byte sun_path, 107 bytes
    // fit. A NUL inside the path is refused too.
    return path.size() < sizeof(sockaddr_un::sun_path) && path.find('\0') == std::string::npos;
}

} // namespace

// The path is held by reference and the body starts only when awaited, so the caller must keep it
// alive until then.
asio::awaitable<std::expected<gw_net::StreamHalves, std::error_code>> connect_socket(const std::filesystem::path& path) {
    const std::string text = path.string();
    // Must come before the endpoint is built, whose constructor throws on a path that is too long.
    if (!fits_socket_address(text)) co_return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto executor = co_await asio::this_coro::executor;
    Socket socket(executor);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(text),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
        // Asio's own system category compares with no std::errc; hand out the standard one.
        if (ec.category() == asio::error::get_system_category()) ec = std::error_code(ec.value(), std::system_category());
        co_return std::unexpected(ec);
    }
    co_return gw_net::socket_halves(std::move(socket));
}

asio::awaitable<bool> accepts(const std::filesystem::path& path) {
    auto connected = co_await connect_socket(path);
    // The connection closes when this returns, so the listener sees a peer that sent nothing.
    co_return connected.has_value();
}

} // namespace platform::unix
