// Reaching a daemon's Unix socket: one stream connection handed out as the two boxed
// halves every transport of the gateway link produces, and the probe whether anything
// accepts connections on a socket path.
#pragma once

#include "gw_net/byte_stream.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <system_error>

namespace platform::unix {

// Opens a Unix stream connection to `path`, bound to the calling coroutine's executor.
// Dropping the write half shuts the write direction of the socket. No deadline of its
// own. Fails with the platform's error (no such file, connection refused, permission
// denied), or invalid_argument for a path that does not fit a socket address (108 bytes
// with its terminating NUL) or holds a NUL byte.
[[nodiscard]] asio::awaitable<std::expected<gw_net::StreamHalves, std::error_code>> connect_socket(
    const std::filesystem::path& path);

// Whether connect_socket succeeds for `path`; the connection is dropped at once and
// nothing is written.
[[nodiscard]] asio::awaitable<bool> accepts(const std::filesystem::path& path);

} // namespace platform::unix
