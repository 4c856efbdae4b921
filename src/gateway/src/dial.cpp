// Dialling by target variant, and the table of shared peer-to-peer connections.
#include "gateway/dial.hpp"

#include "core/io_error.hpp"
#include "core/json_write.hpp"
#include "core/select.hpp"
#include "gw_fs/read_file.hpp"
#include "platform/unix/data_dir.hpp"
#include "platform/unix/socket.hpp"
#include "ssh/ssh.hpp"

#include "core/log.hpp"
#include "log_target.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <mutex>
#include <sstream>
#include <vector>

namespace gateway {
namespace {

// Opens a byte stream to a gateway for each kind of ConnectTarget and hands it back as a Dialed.
// dial picks the route by the variant: local and explicit sockets go through dial_socket,
// peer-to-peer targets go to the dialer in the options, and an ssh target tries a pipe first and
// then its peer-to-peer fallback. The rest of the code keeps one mutex-guarded table of live peer
// connections. A connection enters it through SharedConnection::publish, is found by dial_stream
// and shared_connection, and leaves when its handle is destroyed or a later publish takes over its
// key.
std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Fills the dialer's place where there is no peer-to-peer route: each dial ends at once with the
// k_p2p_not_built text, so callers need no null check of their own.
class UnbuiltP2pDialer final : public P2pDialer {
public:
    asio::awaitable<std::expected<Dialed, std::string>> dial_p2p(const P2pTarget&) override {
        co_return std::unexpected(std::string(k_p2p_not_built));
    }
};

asio::awaitable<std::expected<Dialed, std::string>> dial_socket(const std::filesystem::path& path,
                                                               std::optional<std::filesystem::path> token_dir,
                                                               ConnectTarget target) {
    auto halves = co_await platform::unix::connect_socket(path);
    if (!halves) co_return std::unexpected("connect failed: " + core::io_error_text(halves.error()));
    Dialed dialed;
    // The token is read only once the socket is connected. A missing or unusable token leaves
    // admin_token empty and does not fail the dial.
    if (token_dir) dialed.admin_token = read_admin_token(*token_dir);
    dialed.target = std::move(target);
    dialed.read = std::move(halves->read);
    dialed.write = std::move(halves->write);
    co_return dialed;
}

// The token directory of an explicit socket: its parent; none for a path without one.
std::optional<std::filesystem::path> socket_token_dir(const std::filesystem::path& path) {
    // For example "/run/gw/gw.sock" gives "/run/gw", a bare "gw.sock" has an empty parent and so
    // gives ".", and "/" alone gives nothing.
    if (!path.has_relative_path()) return std::nullopt;
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Holds at most one entry per key, because publish overwrites a match instead of appending. Both
// reads and writes of entries need the mutex, and lookups are linear scans.
struct SharedTable {
    std::mutex mutex;
    std::vector<std::pair<gw_protocol::EndpointKey, std::shared_ptr<PeerConnection>>> entries;
};

// The registry of live peer-to-peer connections, by the daemon's endpoint key. Never
// destroyed: a connection may be dropped while the process ends.
SharedTable& SHARED_CONNECTIONS = *new SharedTable();

// Compares in a time that does not depend on where the keys differ. It reads a.size() bytes from
// both sides, so the two keys must have the same length.
bool same_key(const gw_protocol::EndpointKey& a, const gw_protocol::EndpointKey& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::shared_ptr<P2pDialer> unbuilt_p2p_dialer() {
    // A function-local static is built on the first call, even with several threads calling, and
    // later calls share that one object.
    static const std::shared_ptr<P2pDialer> dialer = std::make_shared<UnbuiltP2pDialer>();
    return dialer;
}

std::optional<std::string> read_admin_token(const std::filesystem::path& dir) {
    // Only a regular file within the limit: a FIFO there is never waited on and a device
    // never read on, so a dial cannot hang on its token.
    auto text = gw_fs::read_regular_file(dir / "gw.token", k_max_admin_token_bytes);
    // Text that is not valid UTF-8 counts as no token, the same as an unreadable file.
    if (!text || !core::json::is_utf8(*text)) return std::nullopt;
    std::string_view trimmed = trim_ascii(*text);
    // A file holding "abc\n" gives "abc", while one with nothing but whitespace gives no token
    // instead of an empty one.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string ssh_probe_command(const std::string& data_dir, const std::string& remote_pipe) {
    return ssh::probe_command(data_dir, remote_pipe);
}

// Both parameters are references that are still read after suspension points, so the caller must
// keep the target and the options alive until the dial completes.
asio::awaitable<std::expected<Dialed, std::string>> dial(const ConnectTarget& target, const DialOptions& options) {
    if (std::holds_alternative<LocalTarget>(target)) {
        auto dir = platform::unix::local_gw_data_dir();
        co_return co_await dial_socket(dir / "gw.sock", dir, target);
    }
    if (auto* socket = std::get_if<SocketTarget>(&target)) {
        co_return co_await dial_socket(socket->path, socket_token_dir(socket->path), target);
    }
    if (auto* p2p = std::get_if<P2pTarget>(&target)) co_return co_await options.p2p->dial_p2p(*p2p);
    // The three other alternatives have returned by now, so this get relies on SshTarget being
    // what is left; a new variant alternative needs its own branch above, or std::get throws here.
    const auto& ssh_target = std::get<SshTarget>(target);
    // A named value, since GCC 12 destroys an aggregate temporary made in a co_await's
    // arguments twice. An unusable pipe's reason is dropped: the fallback's outcome is the
    // dial's.
    const ssh::SshHost host{ssh_target.alias, ssh_target.data_dir};
    auto piped = co_await ssh::open_pipe(host, options.timing.ssh_probe);
    if (piped) {
        Dialed dialed;
        dialed.admin_token = std::move(piped->admin_token);
        // A dial over the pipe reports the ssh target itself, while the fallback below returns
        // whatever its dialer filled in.
        dialed.target = ssh_target;
        dialed.read = std::move(piped->halves.read);
        dialed.write = std::move(piped->halves.write);
        co_return dialed;
    }
    co_return co_await options.p2p->dial_p2p(ssh_target.fallback);
}

// Puts the connection in the table under its key, replacing an earlier one, and returns the handle
// whose destruction takes it out again. The handle keeps only the address, as an identity to
// compare; the table's shared_ptr is what owns the connection.
SharedConnection SharedConnection::publish(const gw_protocol::EndpointKey& key,
                                           std::shared_ptr<PeerConnection> connection) {
    // Taken before the pointer is moved into the table, after which connection is empty.
    const PeerConnection* identity = connection.get();
    // Declared outside the locked block so that a replaced connection is released after the mutex
    // is unlocked; its destructor would otherwise run under the table's lock.
    std::shared_ptr<PeerConnection> replaced;
    {
        auto& table = SHARED_CONNECTIONS;
        std::lock_guard lock(table.mutex);
        bool found = false;
        for (auto& entry : table.entries) {
            if (same_key(entry.first, key)) {
                replaced = std::move(entry.second);
                entry.second = std::move(connection);
                found = true;
                break;
            }
        }
        if (!found) table.entries.emplace_back(key, std::move(connection));
    }
    return SharedConnection(key, identity);
}

// The source is left with a null identity, so its destructor returns early and only the new handle
// can remove the entry.
SharedConnection::SharedConnection(SharedConnection&& other) noexcept
    : m_key(other.m_key), m_connection(std::exchange(other.m_connection, nullptr)) {}

SharedConnection::~SharedConnection() {
    if (!m_connection) return;
    // Declared before the lock guard, and so destroyed after it: the last reference may go here,
    // and that must not happen with the mutex held.
    std::shared_ptr<PeerConnection> removed;
    auto& table = SHARED_CONNECTIONS;
    std::lock_guard lock(table.mutex);
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
        if (same_key(it->first, m_key)) {
            // The key alone is not enough. If A was published and then B under the same key, the
            // end of A's handle finds B's address here and leaves the entry in place.
            if (it->second.get() == m_connection) {
                removed = std::move(it->second);
                table.entries.erase(it);
            }
            break;
        }
    }
}

// Opens a new stream on the connection already published for the key. An absent or closed
// connection, a failed open and an expired limit all give nothing.
asio::awaitable<std::optional<gw_net::StreamHalves>> dial_stream(const gw_protocol::EndpointKey& key,
                                                                std::shared_ptr<Clock> clock, Clock::duration limit) {
    std::shared_ptr<PeerConnection> connection;
    {
        auto& table = SHARED_CONNECTIONS;
        std::lock_guard lock(table.mutex);
        for (auto& entry : table.entries) {
            if (same_key(entry.first, key)) {
                // Copying the shared_ptr keeps the connection alive across the awaits below, even
                // if its entry is removed meanwhile, and lets the mutex go before the first
                // suspension.
                connection = entry.second;
                break;
            }
        }
    }
    if (!connection || connection->is_closed()) co_return std::nullopt;
    using Opened = std::expected<gw_net::StreamHalves, std::string>;
    // Both lambdas stay named locals because a coroutine lambda reads its captures from the
    // closure object, which has to outlive the running coroutine.
    auto open = [connection]() -> asio::awaitable<std::optional<Opened>> { co_return co_await connection->open_bi(); };
    auto expire = [clock, limit]() -> asio::awaitable<std::optional<Opened>> {
        if (auto elapsed = co_await clock->sleep_for(limit); elapsed) co_return Opened(std::unexpected(std::string()));
        co_return std::nullopt;
    };
    std::vector<asio::awaitable<std::optional<Opened>>> branches;
    branches.push_back(open());
    branches.push_back(expire());
    auto done = co_await core::select(std::move(branches));
    // Index 1 is the timer because it was pushed second, so this number and the order of the
    // push_backs must change together.
    if (done.empty() || done.front().index == 1) {
        core::log::debug(k_target, "stream on the shared connection did not open in time");
        co_return std::nullopt;
    }
    auto& opened = done.front().value;
    if (!opened) {
        core::log::debug(k_target, fmt::format("stream on the shared connection failed to open: {}", opened.error()));
        co_return std::nullopt;
    }
    co_return std::move(*opened);
}

std::shared_ptr<PeerConnection> shared_connection(const gw_protocol::EndpointKey& key) {
    std::shared_ptr<PeerConnection> connection;
    {
        auto& table = SHARED_CONNECTIONS;
        std::lock_guard lock(table.mutex);
        for (auto& entry : table.entries) {
            if (same_key(entry.first, key)) {
                connection = entry.second;
                break;
            }
        }
    }
    // Checked after the lock is released. The answer holds for this moment only: a returned
    // connection can still close before the caller uses it.
    if (!connection || connection->is_closed()) return nullptr;
    return connection;
}

} // namespace gateway
