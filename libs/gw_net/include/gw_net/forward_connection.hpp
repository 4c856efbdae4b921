// The tasks of an open forward: one accept loop per listening socket, which keeps its
// listener alive through accept failures by binding it again, and one task per accepted
// connection, which opens a stream to the machine's port and copies bytes both ways.
#pragma once

#include "gw_net/forward_link.hpp"
#include "gw_net/forward_ports.hpp"
#include "gw_net/forwarder.hpp"

#include "core/watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace gw_net::forward {

// Accepts connections on `listener` until `stop` turns true, starting one connection task
// for each. Ends at once, with a warning, when the listener's address cannot be read.
asio::awaitable<void> accept_loop(std::unique_ptr<Listener> listener, std::string host_id, std::shared_ptr<Shared> shared,
                                  std::shared_ptr<Stats> stats, core::WatchReceiver<bool> stop, std::uint16_t remote);

// One accepted connection, counted in `active` from start to end and cut when `stop`
// turns true (the client's connection is then reset).
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, std::shared_ptr<Shared> shared, std::string host_id,
                                      std::shared_ptr<Stats> stats, core::WatchReceiver<bool> stop,
                                      std::uint16_t remote);

// Copies bytes both ways between the client's socket and the stream until both sides have
// ended; fails with the first input/output error of either direction.
asio::awaitable<std::expected<void, std::string>> pump(asio::ip::tcp::socket& socket, Upgraded& link, Stats& stats);

// Closes the socket with a zero linger time, so the client gets a reset.
void reset(asio::ip::tcp::socket& socket);

} // namespace gw_net::forward
