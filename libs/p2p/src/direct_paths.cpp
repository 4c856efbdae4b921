#include "direct_paths.hpp"

#include <core/log.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace p2p::detail {
namespace {

constexpr std::string_view k_log = "p2p";
constexpr std::size_t k_max_probes = 64;      // outstanding per peer
constexpr std::size_t k_max_local = path_message::k_max_candidates;
constexpr std::size_t k_max_address_probes = 16;

std::string id_text(const gw_protocol::EndpointKey& key) { return gw_protocol::endpoint_key_text(key); }

std::string address_text(const UdpEndpoint& ep) {
    const auto c = address_probe::canonical(ep);
    if (c.address().is_v6()) return fmt::format("[{}]:{}", c.address().to_string(), c.port());
    return fmt::format("{}:{}", c.address().to_string(), c.port());
}

template <class T>
void push_unique(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

} // namespace

std::vector<UdpEndpoint> interface_candidates(std::uint16_t port, bool ipv6) {
    std::vector<UdpEndpoint> out, loopback;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
        asio::ip::address address;
        if (it->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        } else if (it->ifa_addr->sa_family == AF_INET6 && ipv6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            asio::ip::address_v6::bytes_type b{};
            std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
            const asio::ip::address_v6 v6(b);
            if (v6.is_link_local()) continue;  // needs a scope no peer can use
            address = v6;
        } else {
            continue;
        }
        UdpEndpoint ep(address, port);
        if (!path_message::usable_candidate(ep)) continue;
        push_unique((it->ifa_flags & IFF_LOOPBACK) ? loopback : out, ep);
    }
    ::freeifaddrs(list);
    for (const auto& ep : loopback) push_unique(out, ep);
    return out;
}

DirectPaths::DirectPaths(const SecretKey& key, PathTiming timing, asio::strand<asio::any_io_executor> strand, DirectIo io)
    : m_key(key), m_timing(timing), m_strand(std::move(strand)), m_io(std::move(io)), m_timer(m_strand) {
    m_tokens = m_timing.max_probes_per_second;
    m_tokens_at = Clock::now();
}

void DirectPaths::set_interface_candidates(std::vector<UdpEndpoint> candidates) {
    m_interfaces = std::move(candidates);
}

std::vector<UdpEndpoint> DirectPaths::local_candidates() const {
    // What the relays observed first, the latest answer first: behind a NAT that is the
    // one that works.
    std::vector<const AddressProbe*> seen;
    for (const auto& p : m_address_probes) {
        if (p.observed) seen.push_back(&p);
    }
    std::stable_sort(seen.begin(), seen.end(),
                     [](const AddressProbe* a, const AddressProbe* b) { return a->observed_at > b->observed_at; });
    std::vector<UdpEndpoint> out;
    for (const auto* p : seen) push_unique(out, *p->observed);
    for (const auto& ep : m_interfaces) push_unique(out, ep);
    if (out.size() > k_max_local) out.resize(k_max_local);
    return out;
}

void DirectPaths::probe_relay(const UdpEndpoint& relay) {
    if (m_closed) return;
    auto it = std::find_if(m_address_probes.begin(), m_address_probes.end(),
                           [&](const AddressProbe& p) { return p.relay == relay; });
    if (it == m_address_probes.end()) {
        if (m_address_probes.size() >= k_max_address_probes) m_address_probes.erase(m_address_probes.begin());
        m_address_probes.push_back({});
        it = std::prev(m_address_probes.end());
        it->relay = relay;
    }
    randombytes_buf(it->id.data(), it->id.size());
    it->tries = 0;
    it->answered = false;
    it->asked = it->next = Clock::now();
    arm();
}

// Every relay whose last round of asking began at least `older_than` ago, and is over, is
// asked again; what it answers replaces what it said before.
void DirectPaths::ask_relays_again(Clock::time_point now, Clock::duration older_than) {
    for (auto& p : m_address_probes) {
        const bool asking = !p.answered && p.tries < m_timing.address_probe_tries;
        if (asking || now - p.asked < older_than) continue;
        randombytes_buf(p.id.data(), p.id.size());
        p.tries = 0;
        p.answered = false;
        p.asked = p.next = now;
    }
}

void DirectPaths::add_peer(const gw_protocol::EndpointKey& id) {
    if (m_closed) return;
    auto& peer = m_peers[id];
    if (peer.refs++ > 0) return;
    const auto now = Clock::now();
    peer.next_candidates = now;
    peer.next_relay_check = now + m_timing.relay_check_interval;
    // The candidates go out now; a stale observation is corrected by a second message.
    ask_relays_again(now, m_timing.address_refresh);
    arm();
}

void DirectPaths::remove_peer(const gw_protocol::EndpointKey& id) {
    auto it = m_peers.find(id);
    if (it == m_peers.end()) return;
    if (--it->second.refs == 0) m_peers.erase(it);
}

std::optional<UdpEndpoint> DirectPaths::direct(const gw_protocol::EndpointKey& id) const {
    auto it = m_peers.find(id);
    if (it == m_peers.end()) return std::nullopt;
    return it->second.direct;
}

bool DirectPaths::trusted(const gw_protocol::EndpointKey& id, const UdpEndpoint& address) const {
    auto it = m_peers.find(id);
    if (it == m_peers.end()) return false;
    const auto& v = it->second.validated;
    return std::find(v.begin(), v.end(), address_probe::canonical(address)) != v.end();
}

void DirectPaths::network_change() {
    if (m_closed) return;
    for (auto& p : m_address_probes) p.observed.reset();
    const auto now = Clock::now();
    for (auto& [id, peer] : m_peers) {
        peer.candidate_sends = 0;
        peer.heard = false;
        peer.next_candidates = now;
        // The direct path stays until its checks fail; the others are tried again now.
        peer.punch_until = now + m_timing.punch_time;
        peer.next_punch = now + m_timing.punch_time + m_timing.punch_pause;
        for (auto& c : peer.remote) c.last_probe = {};
        peer.next_check = now;
    }
    arm();
}

void DirectPaths::close() {
    m_closed = true;
    m_peers.clear();
    m_timer.cancel();
}

bool DirectPaths::own_address(const Peer& peer, const UdpEndpoint& address) const {
    const auto a = address_probe::canonical(address);
    if (std::find(m_interfaces.begin(), m_interfaces.end(), a) != m_interfaces.end()) return true;
    if (std::find(peer.seen_as.begin(), peer.seen_as.end(), a) != peer.seen_as.end()) return true;
    return std::any_of(m_address_probes.begin(), m_address_probes.end(),
                       [&](const AddressProbe& p) { return p.observed == a; });
}

bool DirectPaths::taken_lately(const path_message::Nonce& nonce, Clock::time_point now) {
    while (!m_taken.empty() && now - m_taken.front().second >= m_timing.probe_memory) {
        m_taken_set.erase(m_taken.front().first);
        m_taken.pop_front();
    }
    return m_taken_set.contains(nonce);
}

void DirectPaths::remember_taken(const path_message::Nonce& nonce, Clock::time_point now) {
    if (m_taken.size() >= k_max_taken) {
        m_taken_set.erase(m_taken.front().first);
        m_taken.pop_front();
    }
    m_taken_set.insert(nonce);
    m_taken.emplace_back(nonce, now);
}

bool DirectPaths::take_token() {
    const auto now = Clock::now();
    const double rate = m_timing.max_probes_per_second;
    m_tokens = std::min(rate, m_tokens + std::chrono::duration<double>(now - m_tokens_at).count() * rate);
    m_tokens_at = now;
    if (m_tokens < 1) return false;
    m_tokens -= 1;
    return true;
}

void DirectPaths::send_candidates(const gw_protocol::EndpointKey& id, Peer&, bool answer_wanted) {
    path_message::Message m;
    m.kind = path_message::Kind::candidates;
    m.sender = m_key.public_key();
    m.receiver = id;
    randombytes_buf(m.nonce.data(), m.nonce.size());
    m.answer_wanted = answer_wanted;
    m.candidates = local_candidates();
    const auto bytes = path_message::encode(m, m_key);
    m_io.send_relay(id, bytes);
}

void DirectPaths::send_probe(const gw_protocol::EndpointKey& id, Peer& peer, const std::optional<UdpEndpoint>& to) {
    if (!take_token()) return;
    Probe probe;
    randombytes_buf(probe.nonce.data(), probe.nonce.size());
    probe.to = to;
    probe.sent = Clock::now();
    if (peer.probes.size() >= k_max_probes) peer.probes.erase(peer.probes.begin());
    peer.probes.push_back(probe);
    path_message::Message m;
    m.kind = path_message::Kind::probe;
    m.sender = m_key.public_key();
    m.receiver = id;
    m.nonce = probe.nonce;
    m.destination = to;
    const auto bytes = path_message::encode(m, m_key);
    if (to) {
        m_io.send_udp(*to, bytes);
    } else {
        m_io.send_relay(id, bytes);
    }
}

void DirectPaths::arm() {
    if (m_armed || m_closed) return;
    if (m_peers.empty() && std::none_of(m_address_probes.begin(), m_address_probes.end(), [&](const AddressProbe& p) {
            return !p.answered && p.tries < m_timing.address_probe_tries;
        })) {
        return;
    }
    m_armed = true;
    const auto tick = std::clamp(std::min({m_timing.probe_interval, m_timing.check_interval, m_timing.candidate_retry,
                                           m_timing.address_probe_retry}) /
                                     4,
                                 std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    m_timer.expires_after(tick);
    m_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
            self->m_armed = false;
            self->tick();
        }
    });
}

void DirectPaths::tick() {
    if (m_closed) return;
    const auto now = Clock::now();
    // While a connection has no direct path, a stale observation may be why.
    if (std::any_of(m_peers.begin(), m_peers.end(), [](const auto& entry) { return !entry.second.direct; })) {
        ask_relays_again(now, m_timing.address_refresh);
    }
    for (auto& p : m_address_probes) {
        if (p.answered || p.tries >= m_timing.address_probe_tries || now < p.next) continue;
        ++p.tries;
        p.next = now + m_timing.address_probe_retry;
        const auto bytes = address_probe::encode_request(p.id);
        m_io.send_udp(p.relay, bytes);
    }
    for (auto& [id, peer] : m_peers) step(id, peer, now);
    arm();
}

void DirectPaths::step(const gw_protocol::EndpointKey& id, Peer& peer, Clock::time_point now) {
    if (!peer.heard && peer.candidate_sends < m_timing.candidate_tries && now >= peer.next_candidates) {
        ++peer.candidate_sends;
        peer.next_candidates = now + m_timing.candidate_retry;
        send_candidates(id, peer, true);
    }
    if (now >= peer.next_relay_check) {
        peer.next_relay_check = now + m_timing.relay_check_interval;
        send_probe(id, peer, std::nullopt);
    }
    if (peer.direct) {
        if (now < peer.next_check) return;
        if (peer.check_pending && ++peer.missed >= m_timing.max_missed) {
            lost(id, peer, now);
            return;
        }
        peer.check_pending = true;
        peer.next_check = now + m_timing.check_interval;
        send_probe(id, peer, peer.direct);
        return;
    }
    if (peer.remote.empty()) return;
    if (now >= peer.punch_until) {
        if (now < peer.next_punch) return;
        peer.punch_until = now + m_timing.punch_time;
        peer.next_punch = peer.punch_until + m_timing.punch_pause;
    }
    for (auto& c : peer.remote) {
        if (now - c.last_probe < m_timing.probe_interval) continue;
        c.last_probe = now;
        send_probe(id, peer, c.address);
    }
}

void DirectPaths::found(const gw_protocol::EndpointKey& id, Peer& peer, const UdpEndpoint& address) {
    if (std::find(peer.validated.begin(), peer.validated.end(), address) == peer.validated.end()) {
        if (peer.validated.size() >= path_message::k_max_candidates) peer.validated.erase(peer.validated.begin());
        peer.validated.push_back(address);
    }
    if (peer.direct) {
        // The first path to answer is kept while it works.
        if (*peer.direct == address) {
            peer.missed = 0;
            peer.check_pending = false;
        }
        return;
    }
    peer.missed = 0;
    peer.check_pending = false;
    peer.direct = address;
    peer.next_check = Clock::now() + m_timing.check_interval;
    core::log::debug(k_log, "direct path found", {{"peer", id_text(id)}, {"address", address_text(address)}});
    m_io.changed(id, peer.direct);
}

void DirectPaths::lost(const gw_protocol::EndpointKey& id, Peer& peer, Clock::time_point now) {
    const auto was = *peer.direct;
    peer.direct.reset();
    peer.missed = 0;
    peer.check_pending = false;
    // Look again at once: a path that comes back (or a new one) is taken again.
    peer.punch_until = now + m_timing.punch_time;
    peer.next_punch = peer.punch_until + m_timing.punch_pause;
    for (auto& c : peer.remote) c.last_probe = now;
    // The path may have died because the NAT mapped the socket anew: what the relays see
    // now goes to the peer, whose probes would otherwise go to the old mapping.
    ask_relays_again(now, Clock::duration::zero());
    core::log::debug(k_log, "direct path lost", {{"peer", id_text(id)}, {"address", address_text(was)},
                                                 {"missed", m_timing.max_missed}});
    m_io.changed(id, std::nullopt);
}

void DirectPaths::observed(AddressProbe& probe, const UdpEndpoint& address, Clock::time_point now) {
    probe.observed_at = now;
    if (probe.observed == address) return;
    const bool known = std::any_of(m_address_probes.begin(), m_address_probes.end(),
                                   [&](const AddressProbe& p) { return p.observed == address; });
    probe.observed = address;
    core::log::debug(k_log, "address observed by a relay",
                     {{"relay", address_text(probe.relay)}, {"address", address_text(address)}});
    if (known) return;
    // Peers that already have our candidates get the new one, and probe it while we probe
    // theirs: both NATs open at once.
    for (auto& [id, peer] : m_peers) {
        send_candidates(id, peer, false);
        if (!peer.direct) {
            peer.punch_until = now + m_timing.punch_time;
            peer.next_punch = peer.punch_until + m_timing.punch_pause;
        }
    }
}

void DirectPaths::on_udp(const UdpEndpoint& from_raw, std::span<const std::uint8_t> bytes) {
    if (m_closed) return;
    const auto from = address_probe::canonical(from_raw);
    if (address_probe::has_magic(bytes)) {
        auto answer = address_probe::parse_answer(bytes);
        if (!answer) return;
        for (auto& p : m_address_probes) {
            // Only the relay asked, with the id it was asked with, is believed.
            if (p.answered || p.id != answer->id || address_probe::canonical(p.relay) != from) continue;
            p.answered = true;
            const auto address = address_probe::canonical(answer->observed);
            if (!path_message::usable_candidate(address)) return;
            observed(p, address, Clock::now());
            return;
        }
        return;
    }
    if (!worth_opening(bytes)) return;
    auto m = path_message::open(bytes);
    if (!m) return;
    on_message(from, *m);
}

// A signature is checked only for a message meant for this endpoint from a peer it has a
// connection with: anything else costs no more than reading its head.
bool DirectPaths::worth_opening(std::span<const std::uint8_t> bytes) const {
    auto head = path_message::decode(bytes);
    return head && head->receiver == m_key.public_key() && m_peers.contains(head->sender);
}

void DirectPaths::on_relay(const gw_protocol::EndpointKey& source, std::span<const std::uint8_t> bytes) {
    if (m_closed) return;
    if (!worth_opening(bytes)) return;
    auto m = path_message::open(bytes);
    // The relay names the sender too; a message it carried must agree with it.
    if (!m || m->sender != source) return;
    on_message(std::nullopt, *m);
}

void DirectPaths::on_message(const std::optional<UdpEndpoint>& from, const path_message::Message& m) {
    // Only peers this endpoint has connections with, and only messages meant for it.
    if (m.receiver != m_key.public_key()) return;
    auto it = m_peers.find(m.sender);
    if (it == m_peers.end()) return;
    auto& peer = it->second;
    const auto& id = it->first;
    const auto now = Clock::now();
    switch (m.kind) {
    case path_message::Kind::candidates: {
        if (from) return;  // candidates travel through the relay
        std::vector<Candidate> next;
        for (const auto& c : m.candidates) {
            if (next.size() >= path_message::k_max_candidates) break;
            next.push_back({address_probe::canonical(c), {}, false});
        }
        for (const auto& c : peer.remote) {
            if (c.reflexive && next.size() < path_message::k_max_candidates &&
                std::none_of(next.begin(), next.end(), [&](const Candidate& n) { return n.address == c.address; })) {
                next.push_back(c);
            }
        }
        peer.remote = std::move(next);
        peer.heard = true;
        if (!peer.direct) {
            peer.punch_until = now + m_timing.punch_time;
            peer.next_punch = peer.punch_until + m_timing.punch_pause;
        }
        if (m.answer_wanted && now - peer.last_answer_sent >= m_timing.candidate_retry / 2) {
            peer.last_answer_sent = now;
            send_candidates(id, peer, false);
        }
        step(id, peer, now);
        return;
    }
    case path_message::Kind::probe: {
        // A probe counts only on the path it names: through the relay when it names none,
        // else over UDP to an address of ours. One replayed from elsewhere, or a second
        // time, is not taken.
        if (from.has_value() != m.destination.has_value()) return;
        if (from && !own_address(peer, *m.destination)) return;
        // A replay costs no token: it is turned away before the rate limit.
        if (taken_lately(m.nonce, now) || !take_token()) return;
        remember_taken(m.nonce, now);
        path_message::Message answer;
        answer.kind = path_message::Kind::answer;
        answer.sender = m_key.public_key();
        answer.receiver = m.sender;
        answer.nonce = m.nonce;
        if (from) {
            answer.observed = *from;
            m_io.send_udp(*from, path_message::encode(answer, m_key));
            // The peer's own address as it reaches us: behind a NAT, the one that works.
            auto known = std::find_if(peer.remote.begin(), peer.remote.end(),
                                      [&](const Candidate& c) { return c.address == *from; });
            if (known == peer.remote.end() && peer.remote.size() < path_message::k_max_candidates) {
                peer.remote.push_back({*from, {}, true});
                known = std::prev(peer.remote.end());
                if (!peer.direct) {
                    peer.punch_until = now + m_timing.punch_time;
                    peer.next_punch = peer.punch_until + m_timing.punch_pause;
                }
            }
            // Probe back at once: the peer is about to use this address, and its packets
            // count here only once it has answered from there.
            const bool validated =
                std::find(peer.validated.begin(), peer.validated.end(), *from) != peer.validated.end();
            if (!validated && known != peer.remote.end() && now - known->last_probe >= m_timing.probe_interval) {
                known->last_probe = now;
                send_probe(id, peer, *from);
            }
        } else {
            m_io.send_relay(m.sender, path_message::encode(answer, m_key));
        }
        return;
    }
    case path_message::Kind::answer: {
        auto probe = std::find_if(peer.probes.begin(), peer.probes.end(),
                                  [&](const Probe& p) { return p.nonce == m.nonce; });
        if (probe == peer.probes.end()) return;
        // The answer comes from where the probe went, by the way it went, and names it.
        if (probe->to.has_value() != from.has_value() || (from && address_probe::canonical(*probe->to) != *from)) return;
        if (from.has_value() != m.observed.has_value()) return;
        peer.probes.erase(probe);
        if (!from) return;
        // Where the peer sees us from: its probes to that address are for us (a NAT maps
        // the socket anew for each destination).
        const auto seen = address_probe::canonical(*m.observed);
        if (std::find(peer.seen_as.begin(), peer.seen_as.end(), seen) == peer.seen_as.end()) {
            if (peer.seen_as.size() >= path_message::k_max_candidates) peer.seen_as.erase(peer.seen_as.begin());
            peer.seen_as.push_back(seen);
        }
        found(id, peer, *from);
        return;
    }
    }
}

} // namespace p2p::detail
