// Local ports of the loopback port forwarder: whether a port is free, listening sockets on
// one address, and the pair of loopback listeners (127.0.0.1, and ::1 where there is an
// IPv6 loopback) that one forward listens on. Also the small listener interface through
// which an accept loop takes connections, so that its failure handling can be driven.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>
#include <vector>

namespace gw_net::forward {

// Whether an ordinary TCP socket (close-on-exec, IPV6_V6ONLY for IPv6, SO_REUSEADDR) can be
// bound to `address` now; the probe socket is closed at once. Fails with the operating
// system's error of whichever step failed.
[[nodiscard]] std::expected<void, std::error_code> probe(const asio::ip::tcp::endpoint& address);

// A listening, non-blocking TCP socket on `address` (the same options as `probe`, a backlog
// of 1024), bound to `executor`. Fails with the failing step's error; the socket is then
// closed.
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, std::error_code> listen(const asio::ip::tcp::endpoint& address,
                                                                            const asio::any_io_executor& executor);
// As above on the process-wide runtime.
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, std::error_code> listen(const asio::ip::tcp::endpoint& address);

// The listeners of one forward on `port`: 127.0.0.1 first, then ::1. A port counts as taken
// when 0.0.0.0 cannot be probed (whatever the reason) or [::] is in use; without an IPv6
// loopback (address not available on ::1) only the IPv4 listener is returned. Fails with the
// operating system's error.
[[nodiscard]] std::expected<std::vector<asio::ip::tcp::acceptor>, std::error_code> bind_loopback(std::uint16_t port);

// Where an accept loop takes its connections from.
class Listener {
public:
    virtual ~Listener() = default;
    // The address the listener is bound to.
    [[nodiscard]] virtual std::expected<asio::ip::tcp::endpoint, std::error_code> local_address() const = 0;
    // Waits for one connection. A cancelled wait takes none.
    [[nodiscard]] virtual asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> accept() = 0;
};

// A Listener over a listening socket; accepted sockets use the socket's executor.
[[nodiscard]] std::unique_ptr<Listener> tcp_listener(asio::ip::tcp::acceptor acceptor);

} // namespace gw_net::forward
