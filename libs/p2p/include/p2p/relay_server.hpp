// The relay server behind `kestrafin-relay`: accepts relay protocol connections (plain
// or TLS), admits clients by signature and allow-list, and forwards datagrams between
// admitted ids. Runs on one io_context thread; every member is called on that thread.
#pragma once

#include <gw_protocol/endpoint_key.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace p2p::relay_server {

struct Timing {
    // From accepting a connection to the end of its request head (TLS included).
    std::chrono::milliseconds head_timeout{5'000};
    // From the upgrade to the auth frame.
    std::chrono::milliseconds auth_timeout{10'000};
    // An admitted client that sends nothing for this long is closed.
    std::chrono::milliseconds idle_timeout{60'000};
    // How long a denied client has to take its "denied" frame before it is cut off.
    std::chrono::milliseconds deny_grace{2'000};
    // Refused connections are logged once per source address and this interval.
    std::chrono::milliseconds refusal_log_interval{60'000};
};

struct Limits {
    std::size_t max_clients = 4096;   // admitted at once
    std::size_t max_pending = 256;    // connections not yet admitted
    // Connections not yet admitted from one source address (an IPv6 source: its /64);
    // when the pool is full, a group of sources holding most of it gives up its oldest
    // (see PendingPool).
    std::size_t max_pending_per_source = 8;
    // Frames waiting to be written to one client, control frames included; beyond it
    // datagrams are dropped and pings go unanswered. At most one pong waits at a time.
    std::size_t queue_frames = 512;
    // Address probes answered per second and source address, and the source addresses
    // tracked at once.
    std::size_t probes_per_second = 20;
    std::size_t probe_sources = 4096;
};

using AllowList = std::set<gw_protocol::EndpointKey>;

struct Options {
    asio::ip::tcp::endpoint listen;
    // The "host:port" clients dial and sign. Required unless `listen` is a loopback
    // address; absent there: the listening address and "localhost", with the port.
    std::optional<std::string> name;
    // The ids admitted; absent: every id.
    std::optional<AllowList> allow;
    // Serves TLS with this context when present.
    std::shared_ptr<asio::ssl::context> tls;
    Timing timing;
    Limits limits;
};

// The source a connection not yet admitted counts against: its address, an IPv4-mapped
// one as IPv4, an IPv6 one by its /64 ("2001:db8:1:2::/64"), since one host commonly
// holds a whole prefix.
[[nodiscard]] std::string pending_source(const asio::ip::address& address);

// The group a waiting connection counts in when the pool is full and one has to give up
// its place: an IPv4 source by its /24 ("192.0.2.0/24"), an IPv6 one by its /48
// ("2001:db8:1::/48"). A host given many IPv4 addresses has them from one /24 or a few
// (the smallest block routed between networks), and a host with a routed IPv6 prefix
// holds thousands of /64s: counted by the address, such a host would count as many
// sources each holding one place, and every connection it reopened would take the place
// of the oldest one waiting, a client that needs a round trip or two to log in included.
[[nodiscard]] std::string pending_group(const asio::ip::address& address);

// The connections waiting for admission and the choice of who waits. A source may hold
// `per_source` of them; when all `capacity` places are taken, a newcomer whose group
// holds nothing takes the place of the oldest connection of a group holding the most
// (ties: the group whose oldest connection is the oldest), and a newcomer whose group
// holds some does so only from a group holding more than its own plus one. So no one
// host can keep others out, however many addresses it has in fewer groups than the pool
// has places; one with a connection from as many /24s or /48s as that still can.
class PendingPool {
public:
    using Id = const void*;
    using Clock = std::chrono::steady_clock;

    struct Verdict {
        enum class Kind { admit, over_source_limit, full };
        Kind kind = Kind::admit;
        // With `admit`: the connection that gives up its place, and its group.
        std::optional<Id> evict;
        std::string evicted_group;
    };

    PendingPool(std::size_t capacity, std::size_t per_source) : m_capacity(capacity), m_per_source(per_source) {}

    // What happens to a newcomer from `source` in `group`; changes nothing.
    [[nodiscard]] Verdict judge(const std::string& source, const std::string& group) const;
    void add(Id id, std::string source, std::string group, Clock::time_point accepted);
    void remove(Id id);
    void clear();
    [[nodiscard]] std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        std::string source;
        std::string group;
        Clock::time_point accepted;
    };
    std::size_t m_capacity;
    std::size_t m_per_source;
    std::map<Id, Entry> m_entries;
    std::map<std::string, std::size_t> m_by_source;
    std::map<std::string, std::size_t> m_by_group;
};

// "127.0.0.1:3340" or "[::1]:3340".
[[nodiscard]] std::string address_text(const asio::ip::tcp::endpoint& endpoint);

// Reads an allow-list file: one id per line (gw_protocol's id texts), "#" starting a
// comment, blank lines ignored. Fails with "<file>: <error>" or "<file>:<line>: <reason>".
[[nodiscard]] std::expected<AllowList, std::string> read_allow_file(const std::filesystem::path& path);

// A TLS server context from PEM files. Fails with the file and OpenSSL's reason.
[[nodiscard]] std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_context(
    const std::filesystem::path& cert_chain, const std::filesystem::path& key);

class Server {
public:
    // Binds and starts accepting on `io`. Fails with "cannot listen on <endpoint>: <error>",
    // or when a relay listening beyond loopback has no name.
    [[nodiscard]] static std::expected<std::shared_ptr<Server>, std::string> start(asio::io_context& io, Options options);
    ~Server();

    asio::ip::tcp::endpoint local_endpoint() const;
    // Replaces the allow-list; admitted clients it no longer holds are denied
    // "no longer allowed" and closed.
    void set_allow(std::optional<AllowList> allow);
    // Stops accepting and closes every connection.
    void stop();

    std::size_t admitted_count() const;

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

} // namespace p2p::relay_server
