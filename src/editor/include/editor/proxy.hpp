// The SSH proxy socket "ssh-proxy.sock": `gw ssh-proxy`, run by the managed SSH
// configuration's ProxyCommand, connects, names the machine in one JSON header line, gets
// one JSON reply line, and on {"ok":true} its bytes are spliced with an "ssh.open" stream
// on that machine's gateway link until both directions end. Only processes of the same
// user are served (listener in platform::unix::editor).
#pragma once

#include "gateway/target.hpp"
#include "terminal/stream.hpp"

#include "gw_net/byte_stream.hpp"

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace platform::unix::editor {

// The bound listener on the socket path.
class ProxyListener {
public:
    // Creates the parent directory (0700, and sets it to 0700), removes a stale file at the
    // path, binds (a path over 107 bytes or holding a NUL cannot be) and sets the socket
    // file to 0600. Fails with the platform's error.
    [[nodiscard]] static std::expected<ProxyListener, std::error_code> bind(const std::filesystem::path& path,
                                                                            const asio::any_io_executor& executor);
    // The next connection whose peer has this process's real user id; peers without
    // credentials or of another user are logged and closed here. Fails with the accept's
    // error.
    [[nodiscard]] asio::awaitable<std::expected<asio::local::stream_protocol::socket, std::error_code>> accept();

private:
    explicit ProxyListener(asio::local::stream_protocol::acceptor acceptor) : m_acceptor(std::move(acceptor)) {}
    asio::local::stream_protocol::acceptor m_acceptor;
};

} // namespace platform::unix::editor

namespace editor::proxy {

struct Found {
    std::string display;
    gateway::ConnectTarget target;
};
struct NotFound {
    std::string display;
};
using LookupResult = std::variant<Found, NotFound>;

// The machine's display name and recorded target, for a machine id.
using TargetLookup = std::shared_ptr<const std::function<asio::awaitable<LookupResult>(std::string)>>;
// Opens the "ssh.open" stream on the target (terminal::upgrade_request in the program).
using StreamOpener = std::shared_ptr<
    const std::function<asio::awaitable<std::expected<terminal::OpenedStream, terminal::UpgradeRefusal>>(
        gateway::ConnectTarget)>>;

struct Timing {
    std::chrono::milliseconds header{10'000};
    std::chrono::milliseconds open{15'000};
    std::chrono::milliseconds accept_pause{200};
};

struct Services {
    TargetLookup lookup;
    StreamOpener open;
    Timing timing;
};

inline constexpr std::size_t k_reader_capacity = 8192;
inline constexpr std::size_t k_header_window = 4096;

// "ssh-proxy.sock" in the program's data directory.
[[nodiscard]] std::filesystem::path socket_path();

// The client side behind one 8192-byte buffer: the header is read from it, and the bytes
// behind the header line are the first the upward copy forwards.
class ClientReader {
public:
    explicit ClientReader(gw_net::BoxedReader inner) : m_inner(std::move(inner)), m_buffer(k_reader_capacity) {}
    asio::awaitable<gw_net::IoResult> read_some(asio::mutable_buffer out);
    // One line of at most `window` bytes (its "\n" included): the bytes read, ending in
    // "\n" unless the stream ended or the window filled first. Fails with the read's error.
    asio::awaitable<std::expected<std::string, std::error_code>> read_line(std::size_t window);

private:
    gw_net::BoxedReader m_inner;
    std::vector<char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

// The machine id of the header, or the error text for the peer.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> read_header(ClientReader& reader,
                                                                                   std::chrono::milliseconds limit);

// Writes the value as compact JSON and "\n", then flushes; errors are dropped.
asio::awaitable<void> reply(gw_net::BoxedWriter& writer, const nlohmann::json& value);

// One connection from header to close.
asio::awaitable<void> handle(gw_net::BoxedReader read, gw_net::BoxedWriter write, Services services);

// The accept loop: never returns.
asio::awaitable<void> serve(platform::unix::editor::ProxyListener listener, Services services);

// Spawns the accept task (bind, then serve) on the runtime and returns at once. A failed
// bind is logged and leaves the program without the listener.
void start(std::filesystem::path path, Services services);

} // namespace editor::proxy
