// The forwarder's tables: machines and their reconciliation, opening with the choice of
// the local port, closing, the sorted list and its revision.
#include "gw_net/forwarder.hpp"

#include "gw_net/forward_connection.hpp"
#include "gw_net/forward_ports.hpp"
#include "gw_net/forward_quic.hpp"

#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gw_protocol/pairing.hpp"
#include "forward_log_target.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

namespace gw_net::forward {
namespace {

// Keeps two tables in one shared state: paired machines and open forwards, each by id.
// set_machines reconciles the first with a new host list, reusing gateways whose details match and
// closing the connections of the rest. open binds loopback listeners, starts an accept loop on
// each and records the forward; close takes it out of the table and then signals its loops.
// Changes to the forwards or their errors raise a shared revision, which list_rev returns with the
// list and changed waits on.
constexpr std::uint32_t k_scan_span = 100;

bool in_use(const std::error_code& error) {
    return error.category() == std::system_category() && error.value() == EADDRINUSE;
}

// The forward's number, or the largest key when the id's rest is no number.
std::uint64_t sort_key(const std::string& id) {
    if (id.empty()) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    const char* first = id.data() + 1;
    const char* last = id.data() + id.size();
    auto [end, ec] = std::from_chars(first, last, n);
    // The whole rest must be digits that fit 64 bits: f12 gives 12, while f, f1x and an
    // overflowing number sort last.
    if (ec != std::errc() || end != last || first == last) return std::numeric_limits<std::uint64_t>::max();
    return n;
}

bool same_ssh(const std::optional<ssh::SshHost>& a, const std::optional<ssh::SshHost>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->alias == b->alias && a->data_dir == b->data_dir);
}

// The name is not compared, so a host whose name alone differs keeps its existing gateway and
// connection.
bool unchanged(const Gateway& gateway, const Host& host) {
    return gateway.pairing() == host.pairing && same_ssh(gateway.ssh(), host.ssh);
}

// Decodes the pairing text and takes the endpoint out of it; either failure comes back as text.
// endpoint() runs before the token is moved out of the pairing.
std::expected<std::shared_ptr<Gateway>, std::string> gateway_for(const Host& host) {
    auto pairing = gw_protocol::pairing::decode(host.pairing);
    if (!pairing) return std::unexpected(pairing.error());
    auto address = pairing->endpoint();
    if (!address) return std::unexpected(address.error());
    return std::make_shared<Gateway>(host.name, host.pairing, std::move(address->relays), address->key,
                                     std::move(pairing->token), host.ssh);
}

} // namespace

// Revision

Revision::Revision() : m_sender(core::watch<std::uint64_t>(1).first) {}

void Revision::raise() {
    // The lock joins the read and the send. Without it two raisers could both read 4 and send 5,
    // and a waiter that had seen 5 would miss the second change.
    std::lock_guard lock(m_mutex);
    m_sender.send(m_sender.get() + 1);
}

std::uint64_t Revision::get() const { return m_sender.get(); }

core::WatchReceiver<std::uint64_t> Revision::subscribe() const { return m_sender.subscribe(); }

// Stats

void Stats::set_error(std::optional<std::string> error) {
    {
        std::lock_guard lock(m_mutex);
        // An equal error leaves at once, so repeating it wakes no watcher.
        if (m_last_error == error) return;
        m_last_error = std::move(error);
    }
    m_revision->raise();
}

std::optional<std::string> Stats::last_error() const {
    std::lock_guard lock(m_mutex);
    return m_last_error;
}

// Shared

Shared::Shared(std::shared_ptr<QuicRoute> quic_route, Timing timing_values)
    : quic(std::move(quic_route)),
      timing(std::move(timing_values)),
      link_timing(std::make_shared<const LinkTiming>(timing.link)),
      revision(std::make_shared<Revision>()) {}

// Hands out shared ownership, so a caller can go on using a gateway that set_machines drops
// meanwhile.
std::shared_ptr<Gateway> Shared::gateway(const std::string& host_id) {
    std::lock_guard lock(machines_mutex);
    auto it = machines.find(host_id);
    return it == machines.end() ? nullptr : it->second;
}

// The caller holds forwards_mutex; last_error takes each Stats lock inside it.
std::vector<ForwardInfo> listed(const std::map<std::string, Forward>& forwards) {
    std::vector<ForwardInfo> out;
    out.reserve(forwards.size());
    for (const auto& [id, forward] : forwards) {
        out.push_back(ForwardInfo{id, forward.host_id, forward.remote, forward.local, forward.stats->bytes_up.load(),
                                  forward.stats->bytes_down.load(), forward.stats->active.load(),
                                  forward.stats->last_error()});
    }
    // The map orders ids as text, with f10 before f2; the numeric key puts f2 first, and ids with
    // equal keys keep the map's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const ForwardInfo& a, const ForwardInfo& b) { return sort_key(a.id) < sort_key(b.id); });
    return out;
}

// Forwarder

Forwarder Forwarder::create(std::vector<Host> hosts, std::shared_ptr<QuicRoute> quic, Timing timing) {
    Forwarder forwarder(std::make_shared<Shared>(std::move(quic), std::move(timing)));
    forwarder.set_machines(hosts);
    return forwarder;
}

Forwarder Forwarder::create_from(std::vector<Host> hosts, PoolOrigin origin, Timing timing) {
    auto pool = std::holds_alternative<p2p::EndpointHandle>(origin)
                    ? EndpointPool::around(std::get<p2p::EndpointHandle>(std::move(origin)))
                    : EndpointPool::from_key(std::get<PoolKey>(origin).key, std::get<PoolKey>(std::move(origin)).bind);
    // Uses timing.quic and a copy of the pool before both are moved from below, so these lines
    // cannot trade places.
    auto route = std::make_shared<PoolRoute>(pool, std::make_shared<const QuicLinkTiming>(timing.quic));
    Forwarder forwarder = create(std::move(hosts), std::move(route), std::move(timing));
    forwarder.m_shared->pool = std::move(pool);
    return forwarder;
}

// Builds the new table by taking matching gateways out of the old one; what is left in old is no
// longer listed or has changed. Dropped gateways are collected under the lock but closed after it,
// so closing does not hold up lookups.
void Forwarder::set_machines(const std::vector<Host>& hosts) {
    std::vector<std::shared_ptr<Gateway>> dropped;
    {
        std::lock_guard lock(m_shared->machines_mutex);
        auto old = std::exchange(m_shared->machines, {});
        auto& table = m_shared->machines;
        for (const auto& host : hosts) {
            // A repeated id keeps the later entry; an equal repetition changes nothing.
            if (auto earlier = table.find(host.host_id); earlier != table.end()) {
                if (unchanged(*earlier->second, host)) continue;
                dropped.push_back(std::move(earlier->second));
                table.erase(earlier);
            }
            // Moving the same gateway over keeps its connection. Erasing the entry keeps the sweep
            // below from pushing the emptied pointer into dropped.
            if (auto kept = old.find(host.host_id); kept != old.end() && unchanged(*kept->second, host)) {
                table.emplace(host.host_id, std::move(kept->second));
                old.erase(kept);
                continue;
            }
            auto gateway = gateway_for(host);
            if (!gateway) {
                core::log::warn(k_target, fmt::format("not forwarding to it: {}", gateway.error()), {{"machine", host.name}});
                continue;
            }
            table.emplace(host.host_id, std::move(*gateway));
        }
        for (auto& [id, gateway] : old) dropped.push_back(std::move(gateway));
    }
    for (auto& gateway : dropped) {
        gateway->set_removed();
        // A busy slot is left to its holder, which sees the removal itself.
        if (auto held = gateway->conn_lock().try_lock()) {
            if (auto conn = std::exchange(gateway->conn(), nullptr)) conn->close(0, "machine removed");
        }
    }
}

asio::awaitable<std::expected<Forwarder::Opened, std::string>> Forwarder::open(std::string host_id, std::uint16_t remote,
                                                                              std::uint16_t local, bool scan) {
    auto opening = open_port(std::move(host_id), remote, local, scan);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error().message));
    co_return std::move(*opened);
}

asio::awaitable<std::expected<Forwarder::Opened, Forwarder::OpenFailure>> Forwarder::open_port(std::string host_id,
                                                                                              std::uint16_t remote,
                                                                                              std::uint16_t local,
                                                                                              bool scan) {
    std::shared_ptr<Shared> shared = m_shared;
    // Checked before binding, so an unknown machine never takes a port.
    if (!shared->gateway(host_id)) co_return std::unexpected(OpenFailure{fmt::format("no paired machine {}", host_id)});

    // Widened to 32 bits so the sum cannot wrap: from 8000 it scans to 8100, that is 101 ports,
    // and from 65500 it stops at 65535.
    const std::uint32_t last = scan ? std::min<std::uint32_t>(std::uint32_t{local} + k_scan_span, 65535) : local;
    std::uint32_t port = local;
    auto bound = bind_loopback(static_cast<std::uint16_t>(port));
    // Only a port in use moves the scan on; any other bind error ends it at that port, which the
    // message then names.
    while (!bound && in_use(bound.error()) && port < last) {
        ++port;
        bound = bind_loopback(static_cast<std::uint16_t>(port));
    }
    if (!bound) {
        if (!in_use(bound.error())) {
            co_return std::unexpected(
                OpenFailure{fmt::format("listening on localhost:{}: {}", port, core::io_error_text(bound.error()))});
        }
        if (scan) co_return std::unexpected(OpenFailure{fmt::format("localhost ports {}\u2013{} are all in use", local, port), true});
        co_return std::unexpected(OpenFailure{fmt::format("localhost:{} is in use", local), true});
    }
    // With port 0 the system chose the port, which both listeners share.
    std::error_code ec;
    const auto actual = bound->front().local_endpoint(ec);
    const auto bound_port = ec ? static_cast<std::uint16_t>(port) : actual.port();

    const std::string id = fmt::format("f{}", shared->next_id.fetch_add(1));
    std::uint64_t revision = 0;
    auto stats = std::make_shared<Stats>(shared->revision);
    auto signal = core::watch(false);
    auto& stop = signal.first;
    const auto& stop_rx = signal.second;
    // The loops share one stats object and one stop signal, so a single send in close reaches them
    // all.
    for (auto& acceptor : *bound) {
        auto loop = accept_loop(tcp_listener(std::move(acceptor)), host_id, shared, stats, stop_rx, remote);
        core::runtime::spawn(std::move(loop));
    }
    core::log::info(k_target, "forward open", {{"id", id}, {"host_id", host_id}, {"remote", remote}, {"local", bound_port}});
    {
        // Insertion, raise and read share the lock that list_rev takes, so a list with a revision
        // at or above the returned one was read after the forward went in.
        std::lock_guard lock(shared->forwards_mutex);
        shared->forwards.emplace(id, Forward{host_id, stats, std::move(stop), remote, bound_port});
        shared->revision->raise();
        revision = shared->revision->get();
    }
    co_return Opened{id, bound_port, revision};
}

void Forwarder::close(const std::string& id) {
    std::optional<Forward> taken;
    {
        std::lock_guard lock(m_shared->forwards_mutex);
        auto it = m_shared->forwards.find(id);
        if (it == m_shared->forwards.end()) return;
        // The forward leaves the table under the lock and is signalled outside it. A second close
        // of the same id finds nothing and returns.
        taken.emplace(std::move(it->second));
        m_shared->forwards.erase(it);
        m_shared->revision->raise();
    }
    taken->stop.send(true);
    core::log::info(k_target, "forward closed", {{"id", id}});
}

void Forwarder::close_all() {
    std::map<std::string, Forward> taken;
    {
        std::lock_guard lock(m_shared->forwards_mutex);
        taken = std::exchange(m_shared->forwards, {});
        m_shared->revision->raise();
    }
    for (auto& [id, forward] : taken) forward.stop.send(true);
}

// The revision is read before the rows: an error set in between raises it past the returned
// number, so changed returns at once and nothing is missed. The other order could pair old rows
// with a new number.
std::pair<std::uint64_t, std::vector<ForwardInfo>> Forwarder::list_rev() const {
    std::lock_guard lock(m_shared->forwards_mutex);
    const std::uint64_t revision = m_shared->revision->get();
    return {revision, listed(m_shared->forwards)};
}

// Returns at once if the revision already differs from since; it starts at 1, so changed(0) does
// not wait. The local copy keeps the shared state alive across the wait.
asio::awaitable<void> Forwarder::changed(std::uint64_t since) const {
    std::shared_ptr<Shared> shared = m_shared;
    auto revision = shared->revision->subscribe();
    while (revision.get_and_mark_seen() == since) {
        auto next = co_await revision.changed();
        if (!next) throw asio::system_error(asio::error::operation_aborted);
    }
}

} // namespace gw_net::forward
