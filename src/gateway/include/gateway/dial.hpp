// Dialling a daemon: turns a ConnectTarget into one open byte stream, ready for the line
// protocol (no "auth", no "hello" yet), with the daemon's admin token where one can be
// read and the peer-to-peer connection where there is one. An SSH host whose pipe cannot
// be used is dialled through its peer-to-peer fallback; `Dialed::target` says which
// target was reached. Also the process-wide table of live peer-to-peer connections that
// second streams (terminals, device streams) reuse.
#pragma once

#include "gateway/clock.hpp"
#include "gateway/target.hpp"
#include "gateway/timing.hpp"

#include "gw_net/byte_stream.hpp"

#include <p2p/endpoint.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// A live peer-to-peer connection as the gateway link uses it.
class PeerConnection {
public:
    virtual ~PeerConnection() = default;
    virtual bool is_closed() const = 0;
    // Opens one bidirectional stream; fails with the connection error's text.
    virtual asio::awaitable<std::expected<gw_net::StreamHalves, std::string>> open_bi() = 0;
};

struct Dialed {
    std::shared_ptr<PeerConnection> connection;  // peer to peer only
    std::optional<std::string> admin_token;      // local daemon, socket path or SSH host only
    ConnectTarget target;                        // the target reached
    gw_net::BoxedReader read;
    gw_net::BoxedWriter write;
};

// The peer-to-peer route: sign-in gate, this program's endpoint, the connect and the
// stream. Injected so that the program and tests can give their own.
class P2pDialer {
public:
    virtual ~P2pDialer() = default;
    virtual asio::awaitable<std::expected<Dialed, std::string>> dial_p2p(const P2pTarget& target) = 0;
};

inline constexpr std::string_view k_p2p_not_built =
    "p2p connect failed: peer-to-peer connections are not part of this build";

// The route of this build: every peer-to-peer dial fails with k_p2p_not_built.
[[nodiscard]] std::shared_ptr<P2pDialer> unbuilt_p2p_dialer();

// What the program's peer-to-peer route takes from the rest of the program; `program()`
// gives the process's own (`relay::endpoint`, `relay::SIGNED_IN`, the built-in relays).
struct P2pRouteOptions {
    std::function<asio::awaitable<std::expected<p2p::EndpointHandle, std::string>>(std::vector<url::Url>)> endpoint;
    std::function<bool()> signed_in;
    std::function<bool(const url::Url&)> is_built_in;
    std::shared_ptr<Clock> clock = steady_clock();
    Clock::duration limit = std::chrono::seconds(20);  // the connect and the first stream

    [[nodiscard]] static P2pRouteOptions program();
};

// The peer-to-peer route: sign-in needed when a relay is a built-in one or the target has
// no token ("Sign in to reach machines over the Kestrafin relay"); the endpoint's failure
// text; then within `limit` the gateway dial and one stream ("p2p connect failed: <e>",
// "p2p open_bi failed: <e>", "p2p connect timed out after 20s").
[[nodiscard]] std::shared_ptr<P2pDialer> relay_p2p_dialer(P2pRouteOptions options = P2pRouteOptions::program());

// A QUIC stream as the link's two halves; dropping the writer finishes the stream.
[[nodiscard]] gw_net::StreamHalves p2p_halves(p2p::BiStream stream);

struct DialOptions {
    std::shared_ptr<P2pDialer> p2p = unbuilt_p2p_dialer();
    std::shared_ptr<Clock> clock = steady_clock();
    Timing timing;
};

// Fails with one text: "connect failed: <error>", or for a peer-to-peer target (and an
// SSH host whose pipe is unusable) the peer-to-peer dial's text. The SSH probe runs under
// timing.ssh_probe; nothing else has a deadline here.
[[nodiscard]] asio::awaitable<std::expected<Dialed, std::string>> dial(const ConnectTarget& target,
                                                                     const DialOptions& options);

// The most of "gw.token" that is read: the daemon's secret is a few dozen characters.
inline constexpr std::uint64_t k_max_admin_token_bytes = 64 * 1024;
// "gw.token" in `dir`, trimmed; nothing when missing, unreadable (a FIFO, a device or a
// file over `k_max_admin_token_bytes` included, none of which is waited for or read on),
// not UTF-8 or blank.
[[nodiscard]] std::optional<std::string> read_admin_token(const std::filesystem::path& dir);

// The remote command that checks `gw pipe` on an SSH host and prints its token file:
// <pipe> </dev/null >/dev/null 2>&1 && { cat '<data dir>/gw.token' 2>/dev/null; true; }
[[nodiscard]] std::string ssh_probe_command(const std::string& data_dir, const std::string& remote_pipe);

// The registration of one live peer-to-peer connection in the process-wide table; while
// it lives, second streams may be opened on the connection. Dropping it removes the
// entry, but only while the entry still holds this very connection.
class SharedConnection {
public:
    static SharedConnection publish(const gw_protocol::EndpointKey& key, std::shared_ptr<PeerConnection> connection);
    SharedConnection(SharedConnection&& other) noexcept;
    SharedConnection& operator=(SharedConnection&&) = delete;
    SharedConnection(const SharedConnection&) = delete;
    ~SharedConnection();

private:
    SharedConnection(const gw_protocol::EndpointKey& key, const PeerConnection* connection)
        : m_key(key), m_connection(connection) {}
    gw_protocol::EndpointKey m_key;
    const PeerConnection* m_connection;
};

// The live connection published for that daemon, when it has no close reason; nothing
// otherwise. The table's lock is held for the lookup and the copy of the handle alone.
[[nodiscard]] std::shared_ptr<PeerConnection> shared_connection(const gw_protocol::EndpointKey& key);

// A new stream on the shared connection to that daemon, opened within `limit`; nothing
// when there is no live connection, it does not open in time, or opening fails.
[[nodiscard]] asio::awaitable<std::optional<gw_net::StreamHalves>> dial_stream(
    const gw_protocol::EndpointKey& key, std::shared_ptr<Clock> clock = steady_clock(),
    Clock::duration limit = Timing{}.shared_stream_open);

} // namespace gateway
