// The program's localhost port forwards to machines: the machines forwards may reach,
// the loopback forwarder (made on the first open, through the program's peer-to-peer
// endpoint), who opened each forward (its tag), the sign-in refusal for machines that
// need the relay while nobody is signed in, and the listing with a revision that callers
// can wait on. Every failure is a `PortsError`.
#pragma once

#include <core/async_mutex.hpp>
#include <core/json_read.hpp>
#include <core/json_write.hpp>
#include <core/notify.hpp>
#include <gw_net/forwarder.hpp>
#include <url/url.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ports {

// The one error of the ports commands: the sentence for the user, and whether the port
// asked for (or the port to be claimed) is held by another process.
struct PortsError {
    std::string message;
    bool busy = false;

    const std::string& text() const { return message; }
    // {"busy", "message"}, keys sorted.
    nlohmann::json to_json() const;
    bool operator==(const PortsError&) const = default;
};

// Who opened a forward; kept and handed back unchanged.
struct ForwardTag {
    std::string origin;
    std::optional<std::string> session_id;
    std::optional<std::int32_t> pid;

    nlohmann::ordered_json json() const;
    bool operator==(const ForwardTag&) const = default;
};
// An object with "origin" (required), "session_id" and "pid" (other keys ignored), or an
// array of exactly those three.
core::json::Result<ForwardTag> read_json(const core::json::Value& value, core::json::Tag<ForwardTag>);

// One forward as listed.
struct PortForward {
    std::string id;
    std::string host_id;
    std::uint16_t remote = 0;
    std::uint16_t local = 0;
    std::uint32_t connections = 0;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    std::optional<std::string> last_error;
    ForwardTag tag;

    nlohmann::ordered_json json() const;
    bool operator==(const PortForward&) const = default;
};

struct PortsList {
    std::uint64_t rev = 0;
    std::vector<PortForward> forwards;

    nlohmann::ordered_json json() const;
    bool operator==(const PortsList&) const = default;
};

struct OpenedForward {
    std::string id;
    std::uint16_t local = 0;
    std::uint64_t rev = 0;

    nlohmann::ordered_json json() const;
    bool operator==(const OpenedForward&) const = default;
};

// The reply forms, keys in declared order.
void write_json(core::json::Writer& writer, const PortForward& value);
void write_json(core::json::Writer& writer, const PortsList& value);
void write_json(core::json::Writer& writer, const OpenedForward& value);

// Makes the forwarder for the relays of the known pairings, or fails with the endpoint's
// text.
using ForwarderMaker =
    std::function<asio::awaitable<std::expected<gw_net::forward::Forwarder, std::string>>(std::vector<url::Url> relays)>;

// The program's forwarder: an empty machine table and the streams of machines reached
// peer to peer carried over a pool around the program's own endpoint, bound here on
// first use with `relays` when it is not bound yet. Fails with the key's or the bind's
// text.
[[nodiscard]] asio::awaitable<std::expected<gw_net::forward::Forwarder, std::string>> create_forwarder(
    std::vector<url::Url> relays, gw_net::forward::Timing timing = {});

class Forwards {
public:
    // With the program's own forwarder maker (also when `maker` is empty).
    Forwards();
    explicit Forwards(ForwarderMaker maker);
    Forwards(const Forwards&) = delete;
    Forwards& operator=(const Forwards&) = delete;

    // Replaces the machine list, and hands it to the forwarder when there is one, closing
    // the forwards of machines no longer listed.
    void set_machines(std::vector<gw_net::forward::Host> machines);

    // Opens a forward from localhost:`local` (with `fallback`, the first free port up to
    // 100 above it) to `remote` on the machine. Fails with the sign-in refusal, the
    // forwarder's creation failure, "no paired machine <id>", the port texts (busy for a
    // port in use) or, for port 0, "localhost:0 can't be forwarded; choose a port from 1
    // to 65535".
    [[nodiscard]] asio::awaitable<std::expected<OpenedForward, PortsError>> open(std::string host_id, std::uint16_t remote,
                                                                                std::uint16_t local, bool fallback,
                                                                                ForwardTag tag);
    // Replaces the tag of a forward that has one; any other id is ignored.
    void tag(const std::string& id, ForwardTag tag);
    // Revision 0 and nothing before the forwarder exists.
    [[nodiscard]] PortsList list();
    // Closes the forward (when the forwarder exists) and drops its tag.
    void close(const std::string& id);
    // The sign-in sentence for a machine reached through its pairing, or nothing.
    [[nodiscard]] std::optional<std::string> refusal(const std::string& host_id);
    // Completes once the revision differs from `since`, or, before there is a forwarder,
    // once it is made. No limit of its own; throws when cancelled.
    [[nodiscard]] asio::awaitable<void> changed(std::uint64_t since);
    // The forwarder, made on first use; concurrent first callers make one, and after a
    // failure the next caller tries again.
    [[nodiscard]] asio::awaitable<std::expected<gw_net::forward::Forwarder, PortsError>> forwarder();
    // The forwarder if it has been made.
    [[nodiscard]] std::optional<gw_net::forward::Forwarder> existing() const;

private:
    ForwarderMaker m_maker;
    std::mutex m_machines_mutex;
    std::vector<gw_net::forward::Host> m_machines;
    core::Notify m_created;
    core::AsyncMutex m_init;                 // one initialisation at a time
    mutable std::mutex m_cell_mutex;         // guards m_forwarder only
    std::optional<gw_net::forward::Forwarder> m_forwarder;
    std::mutex m_tags_mutex;                 // taken before m_machines_mutex, never after
    std::map<std::string, ForwardTag> m_tags;
};

} // namespace ports
