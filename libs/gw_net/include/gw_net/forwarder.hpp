// The loopback port forwarder: a TCP port on this computer's loopback addresses (127.0.0.1
// and ::1) that leads to a TCP port on a machine, through the machine's gateway daemon.
// It keeps its own table of the machines it may reach (one `Gateway` each, shared by every
// connection to that machine), the open forwards with their counters and last error, and
// a revision that rises with every change a list of the forwards would show.
#pragma once

#include "gw_net/endpoint_pool.hpp"
#include "gw_net/forward_host.hpp"
#include "gw_net/forward_link.hpp"

#include "core/watch.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace gw_net::forward {

// Time limits of the forwarder; tests shorten them.
struct Timing {
    std::chrono::milliseconds accept_pause{100};   // after an accept failure
    std::chrono::milliseconds rebind_retry{1000};  // between attempts to listen again
    unsigned rebind_after_failures = 10;           // consecutive accept failures
    LinkTiming link;
    QuicLinkTiming quic;  // of the route over the endpoint pool (`create_from`)
};

// A secret key from which the forwarder's endpoint pool binds an endpoint on first use,
// through `bind` (tests and benchmarks choose the endpoint's options).
struct PoolKey {
    p2p::SecretKey key;
    p2p::BindFn bind = p2p::default_bind();
};
// Where the forwarder's endpoint pool comes from: an endpoint already bound elsewhere (the
// program's own, to which the pool only adds relays), or a key.
using PoolOrigin = std::variant<p2p::EndpointHandle, PoolKey>;

// The revision of the forwards list: starts at 1, raised by one for every change.
class Revision {
public:
    Revision();
    void raise();
    std::uint64_t get() const;
    // A watcher for which the current value counts as seen.
    core::WatchReceiver<std::uint64_t> subscribe() const;

private:
    mutable std::mutex m_mutex;
    core::WatchSender<std::uint64_t> m_sender;
};

// Counters and last error of one forward, shared with its accept loops and connections.
class Stats {
public:
    explicit Stats(std::shared_ptr<Revision> revision) : m_revision(std::move(revision)) {}

    std::atomic<std::uint64_t> bytes_up{0};
    std::atomic<std::uint64_t> bytes_down{0};
    std::atomic<std::uint32_t> active{0};

    // Stores the last error; raises the revision only when the value changes.
    void set_error(std::optional<std::string> error);
    std::optional<std::string> last_error() const;
    Revision& revision() const { return *m_revision; }

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_last_error;
    std::shared_ptr<Revision> m_revision;
};

// One open forward.
struct Forward {
    std::string host_id;
    std::shared_ptr<Stats> stats;
    core::WatchSender<bool> stop;  // true once closed
    std::uint16_t remote = 0;
    std::uint16_t local = 0;
};

// The listed form of one forward.
struct ForwardInfo {
    std::string id;
    std::string host_id;
    std::uint16_t remote = 0;
    std::uint16_t local = 0;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    std::uint32_t active = 0;
    std::optional<std::string> last_error;
    bool operator==(const ForwardInfo&) const = default;
};

// The forwarder's state, shared by the handle, every accept loop and every connection.
struct Shared {
    Shared(std::shared_ptr<QuicRoute> quic, Timing timing);

    // Where forwarded connections to machines without an SSH host get their streams.
    std::shared_ptr<QuicRoute> quic;
    // The endpoint pool behind `quic` when the forwarder was made from a pool origin.
    std::shared_ptr<EndpointPool> pool;
    Timing timing;
    std::shared_ptr<const LinkTiming> link_timing;

    std::mutex machines_mutex;
    std::map<std::string, std::shared_ptr<Gateway>> machines;
    std::mutex forwards_mutex;  // never held together with machines_mutex
    std::map<std::string, Forward> forwards;
    std::shared_ptr<Revision> revision;
    std::atomic<std::uint64_t> next_id{1};

    // The machine's Gateway, or nothing when it is not in the table.
    std::shared_ptr<Gateway> gateway(const std::string& host_id);
};

// The forwards sorted by the number of their ids ("f10" after "f9"); an id whose rest is
// no number sorts last. Call with the forwards mutex held.
[[nodiscard]] std::vector<ForwardInfo> listed(const std::map<std::string, Forward>& forwards);

class Forwarder {
public:
    struct Opened {
        std::string id;
        std::uint16_t local = 0;
        std::uint64_t rev = 0;  // the revision right after the forward was added
        bool operator==(const Opened&) const = default;
    };
    // Why an open failed: its text, and whether the port (or every port of the scan) was
    // in use, as opposed to any other failure.
    struct OpenFailure {
        std::string message;
        bool in_use = false;
        bool operator==(const OpenFailure&) const = default;
    };

    // A forwarder with empty tables and revision 1, given the machines in `hosts`.
    // `quic` carries streams to machines reached peer to peer; without it their
    // connections fail.
    [[nodiscard]] static Forwarder create(std::vector<Host> hosts, std::shared_ptr<QuicRoute> quic, Timing timing = {});
    // The same with machines reached peer to peer dialled over an endpoint pool made from
    // `origin` (`timing.quic` limits the dials and stream set-ups). The program passes its
    // own bound endpoint, so forwarded connections leave through its one endpoint.
    [[nodiscard]] static Forwarder create_from(std::vector<Host> hosts, PoolOrigin origin, Timing timing = {});

    // Replaces the machine table: an unchanged machine (same pairing and SSH host) keeps
    // its Gateway and connection; one whose pairing does not decode is left out with a
    // warning; dropped and changed ones are signalled removed. Forwards are untouched.
    void set_machines(const std::vector<Host>& hosts);

    // Opens a forward from `local` (or, with `scan`, the first free port up to 100 above
    // it) to `remote` on the machine. Fails with "no paired machine <id>",
    // "localhost ports <local>–<last> are all in use", "localhost:<local> is in use" or
    // "listening on localhost:<port>: <error>"; a failure leaves nothing behind.
    [[nodiscard]] asio::awaitable<std::expected<Opened, std::string>> open(std::string host_id, std::uint16_t remote,
                                                                          std::uint16_t local, bool scan);
    // The same, telling a port in use from the other failures.
    [[nodiscard]] asio::awaitable<std::expected<Opened, OpenFailure>> open_port(std::string host_id, std::uint16_t remote,
                                                                               std::uint16_t local, bool scan);
    // Closes the forward if it is open.
    void close(const std::string& id);
    // Closes every forward; raises the revision even when there were none.
    void close_all();
    // The revision and the list, both under one hold of the forwards mutex.
    [[nodiscard]] std::pair<std::uint64_t, std::vector<ForwardInfo>> list_rev() const;
    // Completes once the revision differs from `since` (at once if it does). No limit of
    // its own.
    [[nodiscard]] asio::awaitable<void> changed(std::uint64_t since) const;

    const std::shared_ptr<Shared>& shared() const { return m_shared; }

private:
    explicit Forwarder(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

} // namespace gw_net::forward
