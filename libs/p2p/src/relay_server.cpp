// The relay server. Everything runs on one io_context thread, so the client table and
// each client's queue need no locks. Each connection has a reader coroutine (head,
// admission, then frames), a writer coroutine started whenever its queue fills from
// empty, and one timer that enforces the head and auth deadlines and then the idle limit.
#include "p2p/relay_server.hpp"

#include "p2p/address_probe.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/secret_key.hpp"
#include "relay_stream.hpp"

#include <core/log.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

namespace p2p::relay_server {
namespace {

namespace rp = relay_protocol;
using Clock = std::chrono::steady_clock;
constexpr std::string_view k_log = "relay";

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The names clients may have signed: the relay's --name, else (a relay on loopback alone)
// its listening address and "localhost", each with its port.
std::vector<std::string> names_of(const asio::ip::tcp::endpoint& local, const std::optional<std::string>& name) {
    if (name) {
        std::string lower;
        for (char c : *name) lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return {lower};
    }
    return {address_text(local), fmt::format("localhost:{}", local.port())};
}

std::string http_answer(int status, std::string_view reason, std::string_view extra_headers, std::string_view body) {
    return fmt::format("HTTP/1.1 {} {}\r\n{}Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Length: {}\r\n\r\n{}",
                       status, reason, extra_headers, body.size(), body);
}

class Client;

} // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context& io, Options opts) : io(io), options(std::move(opts)), acceptor(io), udp(io) {}

    asio::io_context& io;
    Options options;
    asio::ip::tcp::acceptor acceptor;
    // The address probe's socket, on the TCP port; answers are rate-limited per source
    // address (a table that starts again when it is full).
    asio::ip::udp::socket udp;
    struct Bucket {
        double tokens = 0;
        Clock::time_point at{};
    };
    std::unordered_map<std::string, Bucket> probe_buckets;
    std::unordered_map<gw_protocol::EndpointKey, std::shared_ptr<Client>, gw_protocol::EndpointKeyHash> admitted;
    std::map<Client*, std::shared_ptr<Client>> pending;
    PendingPool pending_pool{options.limits.max_pending, options.limits.max_pending_per_source};
    // When each refusal was last logged for each source (a table that starts again when
    // full): a source over its own limit and a source that gives up a connection to
    // another are told apart.
    std::unordered_map<std::string, Clock::time_point> refusals_logged;
    // The names a client may have signed: from this relay's configuration only.
    std::vector<std::string> names;
    bool stopped = false;
    // Write buffers no client holds, for the next writer that starts. A busy client's
    // queue empties after nearly every write; freeing its buffers each time made the heap
    // shrink and grow again (brk, page faults and TLB shoot-downs on every CPU: a quarter
    // of the relay's time with one busy pair).
    std::vector<std::vector<std::uint8_t>> spare_buffers;

    std::vector<std::uint8_t> take_buffer() {
        if (spare_buffers.empty()) return {};
        auto out = std::move(spare_buffers.back());
        spare_buffers.pop_back();
        return out;
    }
    // Keeps a few of them, none larger than a full queue needs; the rest is freed.
    void give_buffer(std::vector<std::uint8_t> buffer) {
        constexpr std::size_t k_spare_buffers = 16;
        constexpr std::size_t k_spare_capacity = 1024 * 1024;
        buffer.clear();
        if (buffer.capacity() == 0 || buffer.capacity() > k_spare_capacity || spare_buffers.size() >= k_spare_buffers) {
            return;
        }
        spare_buffers.push_back(std::move(buffer));
    }

    asio::awaitable<void> accept_loop();
    // Whether a connection from `source` (in `group`) may wait for admission, making room
    // when the pool is full.
    bool admit_pending(const std::string& source, const std::string& group);
    void forget_pending(Client* client);
    void log_refusal(const std::string& source, std::string_view message);
    asio::awaitable<void> probe_loop();
    bool probe_allowed(const asio::ip::address& from);
};

namespace {

class Client : public std::enable_shared_from_this<Client> {
public:
    enum class Phase { head, auth, admitted, closed };

    Client(std::shared_ptr<Server::Impl> server, detail::RelayStream stream, std::string peer, std::string source)
        : m_server(std::move(server)),
          m_stream(std::move(stream)),
          m_peer(std::move(peer)),
          m_source(std::move(source)),
          m_timer(m_server->io) {}

    void start() {
        m_last_rx = Clock::now();
        m_timer.expires_after(m_server->options.timing.head_timeout);
        arm_timer();
        auto self = shared_from_this();
        asio::co_spawn(m_server->io, run(self), asio::detached);
    }

    const std::optional<gw_protocol::EndpointKey>& id() const { return m_id; }
    Phase phase() const { return m_phase; }
    const std::string& source() const { return m_source; }

    // Whether a datagram for this client would be queued now; counts the drop when not.
    bool has_room() {
        if (m_phase != Phase::admitted || m_closing) return false;
        if (queued() >= m_server->options.limits.queue_frames) {
            ++m_dropped;
            return false;
        }
        return true;
    }

    // Queues a datagram frame (after has_room said yes).
    void deliver(const gw_protocol::EndpointKey& from, std::span<const std::uint8_t> datagram) {
        if (m_phase == Phase::closed) return;
        rp::append_addressed(out(), rp::FrameKind::receive, from, datagram);
        ++m_out_frames;
        start_writer();
    }

    // Sends "denied" with the reason, then closes once it is written.
    void deny(std::string_view reason) {
        if (m_phase == Phase::closed || m_closing) return;
        core::log::info(k_log, "client denied",
                        {{"id", m_id ? gw_protocol::endpoint_key_text(*m_id) : std::string()}, {"peer", m_peer},
                         {"reason", reason}});
        m_close_reason = std::string(reason);
        queue(rp::encode_denied(reason), Frame::verdict);
        m_closing = true;
        // A client that does not read may never take the frame: close regardless after a moment.
        m_timer.expires_after(m_server->options.timing.deny_grace);
        arm_timer();
    }

    void close(std::string_view why) {
        if (m_phase == Phase::closed) return;
        auto self = shared_from_this();  // keeps this alive through the table removals
        bool was_admitted = m_phase == Phase::admitted;
        m_phase = Phase::closed;
        m_timer.cancel();
        m_stream.close();
        if (was_admitted) {
            auto it = m_server->admitted.find(*m_id);
            if (it != m_server->admitted.end() && it->second.get() == this) m_server->admitted.erase(it);
            std::vector<core::log::Field> fields = {{"id", gw_protocol::endpoint_key_text(*m_id)},
                                                    {"peer", m_peer},
                                                    {"reason", m_close_reason.empty() ? std::string(why) : m_close_reason}};
            if (m_dropped) fields.emplace_back("dropped", m_dropped);
            core::log::write(core::log::Level::info, k_log, "client closed", fields);
        }
        m_server->forget_pending(this);
    }

private:
    void arm_timer() {
        auto self = shared_from_this();
        m_timer.async_wait([self](std::error_code ec) {
            if (ec) return;
            self->on_timer();
        });
    }

    void on_timer() {
        if (m_phase == Phase::closed) return;
        if (m_closing) {
            close("denied");
            return;
        }
        if (m_phase == Phase::head) {
            core::log::debug(k_log, "no request head in time", {{"peer", m_peer}});
            close("no request head in time");
            return;
        }
        if (m_phase != Phase::admitted) {
            deny("no auth in time");
            return;
        }
        auto idle = m_server->options.timing.idle_timeout;
        auto since = Clock::now() - m_last_rx;
        if (since >= idle) {
            close("idle");
            return;
        }
        m_timer.expires_after(std::chrono::duration_cast<Clock::duration>(idle - since));
        arm_timer();
    }

    // What a queued frame is: a datagram (queued only with room), a pong (at most one
    // waiting, and only with room) or the relay's own challenge, admitted and denied
    // (one each at most, always queued).
    enum class Frame { datagram, pong, verdict };

    // The buffer frames wait in, a spare of the server's when this client holds none.
    std::vector<std::uint8_t>& out() {
        if (m_out.capacity() == 0) m_out = m_server->take_buffer();
        return m_out;
    }

    // The frames this client holds: those waiting and those being written.
    std::size_t queued() const { return m_out_frames + m_in_flight; }
    bool room_for_pong() const { return !m_pong_waiting && queued() < m_server->options.limits.queue_frames; }

    void queue(std::vector<std::uint8_t> frame, Frame kind) {
        if (m_phase == Phase::closed) return;
        if (kind == Frame::pong) {
            if (!room_for_pong()) return;
            m_pong_waiting = true;
        }
        auto& buffer = out();
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        ++m_out_frames;
        start_writer();
    }

    void start_writer() {
        if (m_writing) return;
        m_writing = true;
        asio::co_spawn(m_server->io, write_loop(shared_from_this()), asio::detached);
    }

    // Everything queued goes in one write: frames are appended to one buffer as they
    // come (no allocation per frame), and the writer takes the whole buffer each turn.
    static asio::awaitable<void> write_loop(std::shared_ptr<Client> self) {
        std::vector<std::uint8_t> batch = self->m_server->take_buffer();
        while (self->m_phase != Phase::closed && self->m_out_frames > 0) {
            batch.clear();
            batch.swap(self->m_out);
            self->m_in_flight = std::exchange(self->m_out_frames, 0);
            self->m_pong_waiting = false;
            auto [ec, n] = co_await self->m_stream.write(asio::buffer(batch));
            (void)n;
            self->m_in_flight = 0;
            if (ec) {
                self->close("write failed");
                break;
            }
        }
        self->m_writing = false;
        // An idle client keeps no buffer (a relay has thousands of them): they go to the
        // server's few spares.
        self->m_server->give_buffer(std::move(batch));
        if (self->m_out_frames == 0) self->m_server->give_buffer(std::exchange(self->m_out, {}));
        if (self->m_closing && self->m_out_frames == 0) self->close("denied");
    }

    static asio::awaitable<void> run(std::shared_ptr<Client> self) {
        try {
            co_await self->serve();
        } catch (const std::exception& e) {
            self->close(e.what());
        }
    }

    asio::awaitable<void> serve() {
        if (m_stream.is_tls()) {
            auto [ec] = co_await m_stream.tls().async_handshake(asio::ssl::stream_base::server,
                                                                asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) {
                core::log::debug(k_log, "TLS handshake failed", {{"peer", m_peer}, {"err", ec.message()}});
                close("TLS handshake failed");
                co_return;
            }
        }
        if (auto upgraded = co_await upgrade(); !upgraded) co_return;

        m_phase = Phase::auth;
        randombytes_buf(m_challenge.data(), m_challenge.size());
        queue(rp::encode(rp::FrameKind::challenge, m_challenge), Frame::verdict);

        for (;;) {
            for (;;) {
                auto frame = m_frames.next();
                if (!frame) {
                    deny("protocol error");
                    co_return;
                }
                if (!*frame) break;
                if (!handle(**frame)) co_return;
                if (m_phase == Phase::closed || m_closing) co_return;
            }
            auto room = m_frames.prepare();
            auto [ec, n] = co_await m_stream.read_some(asio::buffer(room.data(), room.size()));
            if (ec || n == 0) {
                close(ec ? ec.message() : "end of stream");
                co_return;
            }
            m_frames.commit(n);
            m_last_rx = Clock::now();
        }
    }

    // Reads the HTTP head and answers it; true when the connection was upgraded.
    asio::awaitable<bool> upgrade() {
        std::vector<std::uint8_t> head(rp::k_max_head);
        std::size_t have = 0;
        std::optional<std::size_t> end;
        while (!(end = rp::head_end({head.data(), have}))) {
            if (have == head.size()) {
                co_await answer(http_answer(400, "Bad Request", "", "request head too large\n"));
                co_return false;
            }
            auto [ec, n] = co_await m_stream.read_some(asio::buffer(head.data() + have, head.size() - have));
            if (ec || n == 0) {
                close("closed before the upgrade");
                co_return false;
            }
            have += n;
        }
        auto parsed = rp::parse_head({reinterpret_cast<const char*>(head.data()), *end});
        std::string method, version;
        if (parsed) {
            std::istringstream line(parsed->start_line);
            std::string target;
            line >> method >> target >> version;
        }
        if (!parsed || version != "HTTP/1.1") {
            co_await answer(http_answer(400, "Bad Request", "", "this is a kestrafin relay\n"));
            co_return false;
        }
        if (method != "GET") {
            co_await answer(http_answer(405, "Method Not Allowed", "Allow: GET\r\n", "this is a kestrafin relay\n"));
            co_return false;
        }
        bool speaks = false;
        if (auto upgrade = parsed->header("Upgrade")) {
            for (const auto& token : rp::upgrade_tokens(*upgrade)) speaks = speaks || token == rp::k_upgrade_token;
        }
        if (!speaks) {
            co_await answer(http_answer(426, "Upgrade Required", fmt::format("Upgrade: {}\r\n", rp::k_upgrade_token),
                                        fmt::format("this relay speaks {}\n", rp::k_upgrade_token)));
            co_return false;
        }
        std::string ok = fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                                     rp::k_upgrade_token);
        auto [ec, n] = co_await m_stream.write(asio::buffer(ok));
        (void)n;
        if (ec) {
            close("write failed");
            co_return false;
        }
        m_frames.append({head.data() + *end, have - *end});
        m_timer.cancel();
        m_timer.expires_after(m_server->options.timing.auth_timeout);
        arm_timer();
        co_return true;
    }

    asio::awaitable<void> answer(std::string text) {
        co_await m_stream.write(asio::buffer(text));
        close("not upgraded");
    }

    // Handles one frame; false once the connection is closing.
    bool handle(const rp::FrameView& frame) {
        using K = rp::FrameKind;
        if (m_phase == Phase::auth) {
            if (frame.kind != K::auth || frame.payload.size() != rp::k_id_size + rp::k_signature_size) {
                deny("protocol error");
                return false;
            }
            return admit(frame.payload);
        }
        switch (frame.kind) {
        case K::send: {
            if (frame.payload.size() < rp::k_id_size) {
                deny("protocol error");
                return false;
            }
            gw_protocol::EndpointKey to;
            std::memcpy(to.data(), frame.payload.data(), rp::k_id_size);
            auto it = m_server->admitted.find(to);
            if (it == m_server->admitted.end() || !it->second->has_room()) return true;
            it->second->deliver(*m_id, frame.payload.subspan(rp::k_id_size));
            return true;
        }
        case K::ping:
            // Encoded only when it is queued: a flood of pings costs no memory at all.
            if (room_for_pong()) {
                queue(rp::encode(K::pong, frame.payload.first(std::min(frame.payload.size(), rp::k_ping_size))),
                      Frame::pong);
            }
            return true;
        case K::pong:
            return true;
        case K::challenge:
        case K::auth:
        case K::admitted:
        case K::denied:
        case K::receive:
            deny("protocol error");
            return false;
        }
        return true;  // a kind of a later version: skipped
    }

    bool admit(std::span<const std::uint8_t> payload) {
        gw_protocol::EndpointKey id;
        Signature signature;
        std::memcpy(id.data(), payload.data(), rp::k_id_size);
        std::memcpy(signature.data(), payload.data() + rp::k_id_size, rp::k_signature_size);
        m_id = id;
        const auto& names = m_server->names;
        const bool signed_for_us = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return verify_signature(id, rp::auth_message(m_challenge, name), signature);
        });
        if (!signed_for_us) {
            deny("bad signature");
            return false;
        }
        const auto& allow = m_server->options.allow;
        if (allow && !allow->contains(id)) {
            deny("not on the allow-list");
            return false;
        }
        auto existing = m_server->admitted.find(id);
        if (existing == m_server->admitted.end() && m_server->admitted.size() >= m_server->options.limits.max_clients) {
            deny("the relay is full");
            return false;
        }
        auto self = shared_from_this();
        m_server->forget_pending(this);
        if (existing != m_server->admitted.end()) {
            auto older = existing->second;
            m_server->admitted.erase(existing);
            older->deny("replaced");
        }
        m_phase = Phase::admitted;
        m_server->admitted.emplace(id, self);
        m_timer.cancel();
        m_timer.expires_after(m_server->options.timing.idle_timeout);
        arm_timer();
        queue(rp::encode(rp::FrameKind::admitted, {}), Frame::verdict);
        core::log::info(k_log, "client admitted", {{"id", gw_protocol::endpoint_key_text(id)}, {"peer", m_peer}});
        return true;
    }

    std::shared_ptr<Server::Impl> m_server;
    detail::RelayStream m_stream;
    std::string m_peer;
    std::string m_source;
    asio::steady_timer m_timer;
    Phase m_phase = Phase::head;
    bool m_closing = false;
    std::string m_close_reason;
    std::optional<gw_protocol::EndpointKey> m_id;
    std::array<std::uint8_t, rp::k_challenge_size> m_challenge{};
    rp::FrameBuffer m_frames;
    std::vector<std::uint8_t> m_out;  // frames waiting, back to back
    std::size_t m_out_frames = 0;
    std::size_t m_in_flight = 0;  // frames taken from m_out by the write under way
    bool m_pong_waiting = false;
    std::uint64_t m_dropped = 0;
    bool m_writing = false;
    Clock::time_point m_last_rx;
};

} // namespace

asio::awaitable<void> Server::Impl::accept_loop() {
    auto self = shared_from_this();
    while (!stopped) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (stopped) break;
        if (ec) {
            if (ec == asio::error::operation_aborted) break;
            core::log::warn(k_log, "accept failed", {{"err", ec.message()}});
            // Out of descriptors and the like: give the system a moment.
            asio::steady_timer pause(io, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        std::error_code peer_ec;
        auto remote = socket.remote_endpoint(peer_ec);
        std::string peer = peer_ec ? std::string("?") : address_text(remote);
        auto source = peer_ec ? std::string("?") : pending_source(remote.address());
        auto group = peer_ec ? std::string("?") : pending_group(remote.address());
        if (!admit_pending(source, group)) {
            socket.close(peer_ec);
            continue;
        }
        socket.set_option(asio::ip::tcp::no_delay(true), peer_ec);
        auto stream = options.tls ? detail::RelayStream(std::move(socket), *options.tls) : detail::RelayStream(std::move(socket));
        auto client = std::make_shared<Client>(self, std::move(stream), std::move(peer), source);
        pending.emplace(client.get(), client);
        pending_pool.add(client.get(), std::move(source), std::move(group), Clock::now());
        client->start();
    }
}

bool Server::Impl::admit_pending(const std::string& source, const std::string& group) {
    const auto verdict = pending_pool.judge(source, group);
    using Kind = PendingPool::Verdict::Kind;
    if (verdict.kind == Kind::over_source_limit) {
        log_refusal(source, "too many connections from one source waiting for admission; refusing more");
        return false;
    }
    if (verdict.kind == Kind::full) {
        log_refusal(source, "too many connections waiting for admission; refusing more");
        return false;
    }
    if (!verdict.evict) return true;
    auto* raw = static_cast<Client*>(const_cast<void*>(*verdict.evict));
    auto it = pending.find(raw);
    if (it == pending.end()) return false;
    const auto oldest = it->second;
    log_refusal(verdict.evicted_group, "too many connections waiting for admission; closing the oldest of this source");
    oldest->close("making room for another source");
    // Closing forgets it at once; make sure, so the pool has the place now.
    forget_pending(raw);
    return true;
}

void Server::Impl::forget_pending(Client* client) {
    if (pending.erase(client) == 0) return;
    pending_pool.remove(client);
}

void Server::Impl::log_refusal(const std::string& source, std::string_view message) {
    const auto now = Clock::now();
    if (refusals_logged.size() >= options.limits.probe_sources) refusals_logged.clear();
    auto [it, fresh] = refusals_logged.try_emplace(fmt::format("{}\n{}", message, source), now);
    if (!fresh && now - it->second < options.timing.refusal_log_interval) return;
    it->second = now;
    core::log::warn(k_log, message, {{"source", source}});
}

bool Server::Impl::probe_allowed(const asio::ip::address& from) {
    const auto now = Clock::now();
    const double rate = static_cast<double>(options.limits.probes_per_second);
    if (probe_buckets.size() >= options.limits.probe_sources) probe_buckets.clear();
    auto [it, fresh] = probe_buckets.try_emplace(from.to_string());
    auto& bucket = it->second;
    if (fresh) {
        bucket.tokens = rate;
    } else {
        const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
        bucket.tokens = std::min(rate, bucket.tokens + elapsed * rate);
    }
    bucket.at = now;
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

asio::awaitable<void> Server::Impl::probe_loop() {
    auto self = shared_from_this();
    std::array<std::uint8_t, 1500> buf;
    asio::ip::udp::endpoint from;
    while (!stopped) {
        auto [ec, n] = co_await udp.async_receive_from(asio::buffer(buf), from,
                                                       asio::experimental::as_tuple(asio::use_awaitable));
        if (stopped || ec == asio::error::operation_aborted) break;
        if (ec) continue;  // an ICMP error of an earlier answer and the like
        auto id = address_probe::parse_request({buf.data(), n});
        if (!id || !probe_allowed(from.address())) continue;
        const auto answer = address_probe::encode_answer(*id, from);
        std::error_code send_ec;
        udp.send_to(asio::buffer(answer), from, 0, send_ec);
    }
}

namespace {

// An address (an IPv4-mapped one as IPv4) as the prefix of its first `v4_bits` or
// `v6_bits` bits, written "192.0.2.0/24" or "2001:db8:1::/48"; a whole IPv4 address is
// written as it is.
std::string source_prefix(const asio::ip::address& address, unsigned v4_bits, unsigned v6_bits) {
    auto v4 = [&](asio::ip::address_v4 a) {
        if (v4_bits >= 32) return a.to_string();
        const auto mask = v4_bits == 0 ? 0u : ~0u << (32 - v4_bits);
        return fmt::format("{}/{}", asio::ip::address_v4(a.to_uint() & mask).to_string(), v4_bits);
    };
    if (address.is_v4()) return v4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    auto raw = v6.to_bytes();
    std::fill(raw.begin() + static_cast<std::ptrdiff_t>(v6_bits / 8), raw.end(), std::uint8_t{0});
    return fmt::format("{}/{}", asio::ip::address_v6(raw).to_string(), v6_bits);
}

} // namespace

std::string pending_source(const asio::ip::address& address) { return source_prefix(address, 32, 64); }

std::string pending_group(const asio::ip::address& address) { return source_prefix(address, 24, 48); }

PendingPool::Verdict PendingPool::judge(const std::string& source, const std::string& group) const {
    using Kind = Verdict::Kind;
    const auto count = [](const auto& table, const std::string& key) -> std::size_t {
        const auto it = table.find(key);
        return it == table.end() ? 0 : it->second;
    };
    if (count(m_by_source, source) >= m_per_source) return {Kind::over_source_limit, std::nullopt, {}};
    if (m_entries.size() < m_capacity) return {};
    // The pool is full: find the group holding the most, ties going to the one whose
    // oldest connection is the oldest, and that connection.
    std::map<std::string, std::pair<Id, Clock::time_point>> oldest_of;
    for (const auto& [id, entry] : m_entries) {
        auto [it, fresh] = oldest_of.try_emplace(entry.group, id, entry.accepted);
        if (!fresh && entry.accepted < it->second.second) it->second = {id, entry.accepted};
    }
    const std::string* crowded = nullptr;
    std::size_t most = 0;
    Clock::time_point crowded_since{};
    for (const auto& [name, held] : m_by_group) {
        const auto since = oldest_of.at(name).second;
        if (!crowded || held > most || (held == most && since < crowded_since)) {
            crowded = &name;
            most = held;
            crowded_since = since;
        }
    }
    const std::size_t mine = count(m_by_group, group);
    if (!crowded || (mine > 0 && most <= mine + 1)) return {Kind::full, std::nullopt, {}};
    return {Kind::admit, oldest_of.at(*crowded).first, *crowded};
}

void PendingPool::add(Id id, std::string source, std::string group, Clock::time_point accepted) {
    ++m_by_source[source];
    ++m_by_group[group];
    m_entries.insert_or_assign(id, Entry{std::move(source), std::move(group), accepted});
}

void PendingPool::remove(Id id) {
    const auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    const auto forget = [](auto& table, const std::string& key) {
        auto found = table.find(key);
        if (found != table.end() && --found->second == 0) table.erase(found);
    };
    forget(m_by_source, it->second.source);
    forget(m_by_group, it->second.group);
    m_entries.erase(it);
}

void PendingPool::clear() {
    m_entries.clear();
    m_by_source.clear();
    m_by_group.clear();
}

std::string address_text(const asio::ip::tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::expected<AllowList, std::string> read_allow_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    AllowList out;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        std::string_view text = line;
        if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
        text = trim(text);
        if (text.empty()) continue;
        auto key = gw_protocol::parse_endpoint_key(text);
        if (!key) return std::unexpected(fmt::format("{}:{}: {}", path.string(), number, key.error()));
        out.insert(*key);
    }
    if (in.bad()) return std::unexpected(fmt::format("{}: read failed", path.string()));
    return out;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_context(const std::filesystem::path& cert_chain,
                                                                            const std::filesystem::path& key) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    std::error_code ec;
    ctx->use_certificate_chain_file(cert_chain.string(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", cert_chain.string(), ec.message()));
    ctx->use_private_key_file(key.string(), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", key.string(), ec.message()));
    return ctx;
}

std::expected<std::shared_ptr<Server>, std::string> Server::start(asio::io_context& io, Options options) {
    if (!options.name && !options.listen.address().is_loopback()) {
        return std::unexpected(fmt::format("a relay listening on {} needs the name its clients dial it by",
                                           address_text(options.listen)));
    }
    auto impl = std::make_shared<Impl>(io, std::move(options));
    const auto& ep = impl->options.listen;
    // The address probe shares the TCP port's number; without it clients only miss a
    // candidate. A relay given port 0 takes a number free for both, so that the probe is
    // served there too: a number whose UDP side another program holds stays bound until
    // the choice is made, so that each try gets a number not tried yet.
    auto bind_tcp = [&](const asio::ip::tcp::endpoint& at) {
        std::error_code ec;
        impl->acceptor.open(at.protocol(), ec);
        if (!ec) impl->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        if (!ec && at.address().is_v6()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) impl->acceptor.bind(at, ec);
        return ec;
    };
    auto bind_udp = [&](const asio::ip::udp::endpoint& at) {
        std::error_code ec;
        impl->udp.open(at.protocol(), ec);
        if (!ec && at.address().is_v6()) impl->udp.set_option(asio::ip::v6_only(false), ec);
        if (!ec) impl->udp.bind(at, ec);
        if (ec) {
            std::error_code ignored;
            impl->udp.close(ignored);
        }
        return ec;
    };
    constexpr int k_port_tries = 16;
    std::error_code ec, uec;
    asio::ip::udp::endpoint udp_ep;
    std::vector<asio::ip::tcp::acceptor> tried;  // closed when the choice is made
    for (int attempt = 0;; ++attempt) {
        ec = bind_tcp(ep);
        if (ec) break;
        udp_ep = asio::ip::udp::endpoint(ep.address(), impl->acceptor.local_endpoint(ec).port());
        uec = bind_udp(udp_ep);
        if (!uec || ep.port() != 0 || attempt + 1 == k_port_tries) break;
        tried.push_back(std::move(impl->acceptor));
        impl->acceptor = asio::ip::tcp::acceptor(io);
    }
    tried.clear();
    if (!ec) impl->acceptor.listen(1024, ec);
    if (ec) return std::unexpected(fmt::format("cannot listen on {}: {}", address_text(ep), ec.message()));
    impl->names = names_of(impl->acceptor.local_endpoint(ec), impl->options.name);
    asio::co_spawn(io, impl->accept_loop(), [](std::exception_ptr e) {
        if (e) core::log::error(k_log, "accept loop ended unexpectedly");
    });
    if (uec) {
        core::log::warn(k_log, "address probe not served", {{"port", udp_ep.port()}, {"err", uec.message()}});
    } else {
        asio::co_spawn(io, impl->probe_loop(), [](std::exception_ptr e) {
            if (e) core::log::error(k_log, "address probe loop ended unexpectedly");
        });
    }
    return std::shared_ptr<Server>(new Server(impl));
}

Server::Server(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Server::~Server() { stop(); }

asio::ip::tcp::endpoint Server::local_endpoint() const {
    std::error_code ec;
    return m_impl->acceptor.local_endpoint(ec);
}

void Server::set_allow(std::optional<AllowList> allow) {
    m_impl->options.allow = std::move(allow);
    if (!m_impl->options.allow) return;
    std::vector<std::shared_ptr<Client>> dropped;
    for (const auto& [id, client] : m_impl->admitted) {
        if (!m_impl->options.allow->contains(id)) dropped.push_back(client);
    }
    for (auto& client : dropped) {
        m_impl->admitted.erase(*client->id());
        client->deny("no longer allowed");
    }
}

void Server::stop() {
    if (m_impl->stopped) return;
    m_impl->stopped = true;
    std::error_code ec;
    m_impl->acceptor.close(ec);
    m_impl->udp.close(ec);
    std::vector<std::shared_ptr<Client>> all;
    for (auto& [id, c] : m_impl->admitted) all.push_back(c);
    for (auto& [p, c] : m_impl->pending) all.push_back(c);
    for (auto& c : all) c->close("relay stopping");
    m_impl->admitted.clear();
    m_impl->pending.clear();
    m_impl->pending_pool.clear();
}

std::size_t Server::admitted_count() const { return m_impl->admitted.size(); }

} // namespace p2p::relay_server
