// What a relay that does not play by the rules can do to an endpoint: a fake relay in this
// process admits anyone and then forwards, drops, forges and floods as a case wants, beside
// a spawned `kestrafin-relay` that carries the honest traffic. The endpoints are the real
// ones, in this process.
#include "p2p/endpoint.hpp"
#include "p2p/relay_datagrams.hpp"
#include "p2p/relay_protocol.hpp"

#include "p2p_test.hpp"

#include <core/runtime.hpp>
#include <gw_protocol/stream.hpp>
#include <test_support/asio.hpp>
#include <test_support/held_memory.hpp>
#include <test_support/process.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

// Named: the test files of this folder are compiled together, a batch at a time.
namespace hostile_relay_test {

namespace rp = p2p::relay_protocol;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_support::Process;
using Key = gw_protocol::EndpointKey;

constexpr auto k_wait = 20s;
const std::string k_alpn = "kestrafin-test/1";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = k_wait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

template <class T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    return p2p_test::run(std::move(task), limit);
}

using p2p_test::sleep;

// A spawned relay that admits every id: the honest one.
struct Relay {
    static p2p_test::LocalRelay start() { return p2p_test::LocalRelay::start(KF_RELAY_EXE, k_wait); }
};

bool send_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool recv_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// A relay of the test's own on loopback: it upgrades and admits every client without
// looking at its signature, then hands every datagram a client sends to `rule`, and sends
// clients whatever the test says, in its name or anyone's.
class FakeRelay {
public:
    // What a client sent: its id, the destination it named and the datagram.
    using Rule = std::function<void(FakeRelay&, const Key& from, const Key& to, std::span<const std::uint8_t> datagram)>;

    // `before_challenge`: bytes sent right after the upgrade, before the challenge.
    explicit FakeRelay(std::vector<std::uint8_t> before_challenge = {})
        : m_before_challenge(std::move(before_challenge)) {
        m_listen = p2p_test::listen_loopback(m_port);
        m_accepter = std::thread([this] { accept_loop(); });
    }
    ~FakeRelay() {
        m_stop = true;
        m_accepter.join();
        {
            std::lock_guard lock(m_mutex);
            for (auto& [id, client] : m_clients) ::shutdown(client->fd, SHUT_RDWR);
            for (int fd : m_pending) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : m_readers) t.join();
        for (auto& [id, client] : m_clients) ::close(client->fd);
        ::close(m_listen);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    void set_rule(Rule rule) {
        std::lock_guard lock(m_mutex);
        m_rule = std::move(rule);
    }

    bool wait_admitted(const Key& id) {
        return eventually([&] {
            std::lock_guard lock(m_mutex);
            return m_clients.contains(id);
        });
    }

    // Sends `bytes` (whole frames) to the client admitted as `to`; false when there is none.
    bool send_raw(const Key& to, std::span<const std::uint8_t> bytes) {
        std::shared_ptr<Client> client;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_clients.find(to);
            if (it == m_clients.end()) return false;
            client = it->second;
        }
        std::lock_guard lock(client->write_mutex);
        return send_all(client->fd, bytes);
    }

    // A receive frame to `to` that says it comes from `source`.
    bool deliver(const Key& to, const Key& source, std::span<const std::uint8_t> datagram) {
        return send_raw(to, rp::encode_addressed(rp::FrameKind::receive, source, datagram));
    }

    // Pings the client `to` and waits for its pong: every frame sent to it before has then
    // been read.
    bool round_trip(const Key& to) {
        const std::uint64_t mark = ++m_ping_counter;
        std::vector<std::uint8_t> nonce(8);
        std::memcpy(nonce.data(), &mark, 8);
        if (!send_raw(to, rp::encode(rp::FrameKind::ping, nonce))) return false;
        return eventually([&] { return m_pong_seen.load() >= mark; }, 120s);
    }

private:
    struct Client {
        int fd = -1;
        std::mutex write_mutex;
    };

    void accept_loop() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(m_mutex);
            m_pending.push_back(fd);
            m_readers.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        const std::string ok = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", rp::k_upgrade_token);
        std::vector<std::uint8_t> opening(ok.begin(), ok.end());
        opening.insert(opening.end(), m_before_challenge.begin(), m_before_challenge.end());
        const auto challenge = rp::encode(rp::FrameKind::challenge, std::vector<std::uint8_t>(rp::k_challenge_size, 1));
        opening.insert(opening.end(), challenge.begin(), challenge.end());
        if (!send_all(fd, opening)) return;
        std::array<std::uint8_t, rp::k_header_size + rp::k_id_size + rp::k_signature_size> auth{};
        if (!recv_exact(fd, auth.data(), auth.size())) return;
        Key id{};
        std::memcpy(id.data(), auth.data() + rp::k_header_size, rp::k_id_size);
        auto client = std::make_shared<Client>();
        client->fd = fd;
        {
            std::lock_guard lock(m_mutex);
            std::erase(m_pending, fd);
            m_clients[id] = client;
        }
        {
            std::lock_guard lock(client->write_mutex);
            if (!send_all(fd, rp::encode(rp::FrameKind::admitted, {}))) return;
        }
        std::vector<std::uint8_t> payload;
        for (;;) {
            std::array<std::uint8_t, rp::k_header_size> h{};
            if (!recv_exact(fd, h.data(), h.size())) return;
            const auto header = gw_protocol::stream::read_header(h);
            payload.resize(header.length);
            if (!recv_exact(fd, payload.data(), payload.size())) return;
            const auto kind = static_cast<rp::FrameKind>(header.kind);
            if (kind == rp::FrameKind::pong && payload.size() == 8) {
                std::uint64_t mark = 0;
                std::memcpy(&mark, payload.data(), 8);
                if (mark > m_pong_seen.load()) m_pong_seen = mark;
            } else if (kind == rp::FrameKind::send && payload.size() >= rp::k_id_size) {
                Key to{};
                std::memcpy(to.data(), payload.data(), rp::k_id_size);
                Rule rule;
                {
                    std::lock_guard lock(m_mutex);
                    rule = m_rule;
                }
                if (rule) rule(*this, id, to, std::span<const std::uint8_t>(payload).subspan(rp::k_id_size));
            }
        }
    }

    std::vector<std::uint8_t> m_before_challenge;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accepter;
    std::mutex m_mutex;
    std::vector<std::thread> m_readers;
    std::vector<int> m_pending;
    std::map<Key, std::shared_ptr<Client>> m_clients;
    Rule m_rule;
    std::atomic<std::uint64_t> m_ping_counter{0};
    std::atomic<std::uint64_t> m_pong_seen{0};
};

p2p::RelayMap relay_map(const std::vector<std::string>& urls) {
    p2p::RelayMap map;
    for (const auto& u : urls) map.push_back({url::Url::parse(u).value(), std::nullopt});
    return map;
}

p2p::PeerAddress address(const p2p::SecretKey& key, const std::vector<std::string>& relays) {
    p2p::PeerAddress to{key.public_key(), {}};
    for (const auto& r : relays) to.relays.push_back(url::Url::parse(r).value());
    return to;
}

// A dial offering the test's protocol. Not a coroutine: it builds the arguments, and the
// caller awaits what it returns once it is named.
asio::awaitable<std::expected<p2p::ConnectionHandle, p2p::Error>> dial(const p2p::EndpointHandle& from,
                                                                       p2p::PeerAddress to) {
    return from->connect(std::move(to), k_alpn, {});
}

p2p::RelayOptions fast_relays(bool accept) {
    p2p::RelayOptions options;
    options.accept_connections = accept;
    options.timing.backoff_initial = 20ms;
    options.timing.backoff_max = 300ms;
    options.timing.connect_timeout = 5s;
    return options;
}

// An endpoint whose whole traffic goes through its relays (no UDP socket).
p2p::EndpointHandle relayed_endpoint(const p2p::SecretKey& key, const std::vector<std::string>& relays,
                                     std::vector<std::string> incoming = {}) {
    p2p::EndpointOptions options;
    options.incoming_alpns = std::move(incoming);
    options.relay = fast_relays(!options.incoming_alpns.empty());
    options.direct.enabled = false;
    auto endpoint = p2p::bind_endpoint(key, relay_map(relays), options);
    EXPECT_TRUE(endpoint) << endpoint.error().text();
    return endpoint ? *endpoint : nullptr;
}

// The same over a relay layer the test holds, to look at its route table.
struct LayeredEndpoint {
    std::shared_ptr<p2p::RelayDatagrams> layer;
    p2p::EndpointHandle endpoint;
};

LayeredEndpoint layered_endpoint(const p2p::SecretKey& key, const std::vector<std::string>& relays,
                                 std::vector<std::string> incoming = {}, std::size_t max_routes = 4096) {
    auto relay_options = fast_relays(!incoming.empty());
    relay_options.max_routes = max_routes;
    auto layer = p2p::RelayDatagrams::bind(key, relay_map(relays), relay_options);
    EXPECT_TRUE(layer) << layer.error().text();
    if (!layer) return {};
    p2p::EndpointOptions options;
    options.incoming_alpns = std::move(incoming);
    options.direct.enabled = false;
    return {*layer, p2p::endpoint_over(key, *layer, options)};
}

using p2p_test::echo_server;

// Sends `size` bytes on a new stream and reads them back; the bytes that came back
// intact, or the failure.
asio::awaitable<std::expected<std::size_t, std::string>> echo(p2p::ConnectionHandle conn, std::size_t size) {
    auto s = co_await conn->open_bi();
    if (!s) co_return std::unexpected(s.error().text());
    auto stream = std::make_shared<p2p::BiStream>(std::move(*s));
    auto writer = [stream, size]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t n = std::min(chunk.size(), size - sent);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) * 7);
            if (auto wrote = co_await stream->send.write_all({chunk.data(), n}); !wrote) co_return;
            sent += n;
        }
        (void)stream->send.finish();
    };
    core::runtime::spawn(writer());
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t total = 0;
    for (;;) {
        auto got = co_await stream->recv.read(buf);
        if (!got) co_return std::unexpected(got.error());
        if (!*got) break;
        for (std::size_t i = 0; i < **got; ++i) {
            if (buf[i] != static_cast<std::uint8_t>((total + i) * 7)) co_return std::unexpected(std::string("bytes differ"));
        }
        total += **got;
    }
    co_return total;
}

// The echo under a time limit: a connection whose packets a relay drops stalls.
asio::awaitable<std::expected<std::size_t, std::string>> echo_within(p2p::ConnectionHandle conn, std::size_t size,
                                                                     std::chrono::milliseconds limit) {
    auto echoing = echo(std::move(conn), size);
    auto timer = sleep(limit);
    auto race = std::move(echoing) || std::move(timer);
    auto won = co_await std::move(race);
    if (won.index() == 1) co_return std::unexpected(std::string("the echo stalled"));
    co_return std::move(std::get<0>(won));
}

// Four echoes of 1 MiB, each within 15 s: enough traffic that a route a relay took over
// would carry some of it.
asio::awaitable<void> expect_four_echoes(p2p::ConnectionHandle conn) {
    for (int round = 0; round < 4; ++round) {
        auto echoed = co_await echo_within(conn, 1 << 20, 15s);
        EXPECT_EQ(echoed, std::size_t{1 << 20}) << "round " << round;
    }
}

// Dials `target`, echoes four times and expects the connection still open.
asio::awaitable<void> dial_and_expect_four_echoes(const p2p::EndpointHandle& from, p2p::PeerAddress target) {
    auto dialling = dial(from, std::move(target));
    auto conn = co_await std::move(dialling);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
    if (!conn) co_return;
    co_await expect_four_echoes(*conn);
    EXPECT_FALSE((*conn)->close_reason());
}

Key random_key(std::mt19937_64& rng) {
    Key key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    return key;
}

// Datagrams a relay might forge: random bytes, shaped as QUIC packets with and without
// a long header (random connection ids, so no connection takes them).
std::vector<std::uint8_t> forged_datagram(std::mt19937_64& rng, std::size_t size) {
    std::vector<std::uint8_t> d(size);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    d[0] = (rng() & 1) ? static_cast<std::uint8_t>(0x40 | (d[0] & 0x3f)) : static_cast<std::uint8_t>(0xc0 | (d[0] & 0x3f));
    return d;
}

// --- the route to a peer ---

// The program dials a machine that relay A carries; its home relay H is hostile and keeps
// sending datagrams it says come from that machine. None of them moves the connection's
// route: nothing for the machine ever goes to H, and the connection keeps its pace.
TEST(HostileRelay, ForgedSendersNeverTakeTheRouteOfADialledConnection) {
    auto honest = Relay::start();
    ASSERT_FALSE(honest.url.empty());
    FakeRelay hostile;
    std::atomic<std::size_t> sent_to_machine{0};
    const auto machine_key = p2p::SecretKey::generate();
    const Key machine = machine_key.public_key();
    hostile.set_rule([&](FakeRelay&, const Key&, const Key& to, std::span<const std::uint8_t>) {
        if (to == machine) ++sent_to_machine;
    });

    auto server = relayed_endpoint(machine_key, {honest.url}, {k_alpn});
    ASSERT_TRUE(server);
    core::runtime::spawn(echo_server(server));
    const auto program_key = p2p::SecretKey::generate();
    auto program = relayed_endpoint(program_key, {hostile.url()});
    ASSERT_TRUE(program);
    ASSERT_TRUE(hostile.wait_admitted(program_key.public_key()));

    std::atomic<bool> forging{true};
    std::atomic<std::size_t> forged{0};
    std::thread forger([&] {
        std::mt19937_64 rng(7);
        while (forging) {
            if (hostile.deliver(program_key.public_key(), machine, forged_datagram(rng, 32 + rng() % 1200))) ++forged;
            std::this_thread::sleep_for(200us);
        }
    });
    run(dial_and_expect_four_echoes(program, address(machine_key, {honest.url})));
    forging = false;
    forger.join();
    EXPECT_GT(forged.load(), 100u) << "the hostile relay forged too little to tell";
    EXPECT_EQ(sent_to_machine.load(), 0u) << "datagrams for the machine went to the relay that forged its sender";
}

// The machine's relay A is honest but a copy of everything the machine sends the program
// reaches the program's home relay H as well (the two collude, or H sees A's network):
// H hands the program the machine's real packets, in the machine's name, before or after
// A does. The connection takes them (a copy that comes first is new to it), yet its route
// stays with the relays the machine's address names: nothing for the machine goes to H.
TEST(HostileRelay, RealPacketsReplayedByARelayTheTargetDoesNotNameNeverTakeTheRoute) {
    FakeRelay honest, hostile;
    const auto machine_key = p2p::SecretKey::generate();
    const auto program_key = p2p::SecretKey::generate();
    const Key machine = machine_key.public_key(), program = program_key.public_key();
    std::atomic<std::size_t> replayed{0}, sent_to_machine{0};
    honest.set_rule([&](FakeRelay& relay, const Key& from, const Key& to, std::span<const std::uint8_t> d) {
        if (from == machine && to == program && hostile.deliver(program, machine, d)) ++replayed;
        (void)relay.deliver(to, from, d);
    });
    hostile.set_rule([&](FakeRelay&, const Key&, const Key& to, std::span<const std::uint8_t>) {
        if (to == machine) ++sent_to_machine;
    });

    auto server = relayed_endpoint(machine_key, {honest.url()}, {k_alpn});
    ASSERT_TRUE(server);
    core::runtime::spawn(echo_server(server));
    ASSERT_TRUE(honest.wait_admitted(machine));
    auto dialler = relayed_endpoint(program_key, {hostile.url()});
    ASSERT_TRUE(dialler);
    ASSERT_TRUE(hostile.wait_admitted(program));
    run(dial_and_expect_four_echoes(dialler, address(machine_key, {honest.url()})));
    EXPECT_GT(replayed.load(), 100u) << "too little was replayed to tell";
    EXPECT_EQ(sent_to_machine.load(), 0u) << "datagrams for the machine went to the relay that replayed its packets";
}

// An endpoint that accepts connections is on relays A (honest) and H (hostile). A dialler
// is connected through A; H carries an impostor's real QUIC handshake to the endpoint and
// says it comes from the dialler's id. The handshake never succeeds, and nothing of the
// genuine connection goes to H meanwhile: packets of a handshake that has not proven the
// peer's key (Initial, Handshake) never move a peer's route.
TEST(HostileRelay, AnImpostorsHandshakeInTheNameOfAPeerNeverTakesThePeersRoute) {
    auto honest = Relay::start();
    ASSERT_FALSE(honest.url.empty());
    FakeRelay hostile;
    const auto server_key = p2p::SecretKey::generate();
    const auto dialler_key = p2p::SecretKey::generate();
    const auto impostor_key = p2p::SecretKey::generate();
    const Key server = server_key.public_key(), dialler = dialler_key.public_key(), impostor = impostor_key.public_key();

    // The impostor's connections, by the connection ids it chose (the source ids of its
    // long-header packets); anything else the server sends towards the dialler through H
    // belongs to the genuine connection.
    std::mutex ids_mutex;
    std::set<std::vector<std::uint8_t>> impostor_ids;
    std::atomic<std::size_t> impostor_packets{0}, genuine_packets{0};
    hostile.set_rule([&](FakeRelay& relay, const Key& from, const Key& to, std::span<const std::uint8_t> d) {
        if (from == impostor && to == server) {
            if (d.size() > 6 && (d[0] & 0x80)) {
                const std::size_t dcid_len = d[5];
                if (d.size() > 6 + dcid_len) {
                    const std::size_t scid_len = d[6 + dcid_len];
                    if (d.size() >= 7 + dcid_len + scid_len) {
                        std::lock_guard lock(ids_mutex);
                        impostor_ids.emplace(d.begin() + 7 + dcid_len, d.begin() + 7 + dcid_len + scid_len);
                    }
                }
            }
            (void)relay.deliver(server, dialler, d);
        } else if (from == server && to == dialler) {
            std::vector<std::uint8_t> dcid;
            if (d.size() > 6 && (d[0] & 0x80) && d.size() > 6u + d[5]) {
                dcid.assign(d.begin() + 6, d.begin() + 6 + d[5]);
            } else if (d.size() > 17) {
                dcid.assign(d.begin() + 1, d.begin() + 17);
            }
            bool theirs = false;
            {
                std::lock_guard lock(ids_mutex);
                theirs = impostor_ids.contains(dcid);
            }
            ++(theirs ? impostor_packets : genuine_packets);
            (void)relay.deliver(impostor, server, d);
        }
    });

    auto accepting = relayed_endpoint(server_key, {honest.url, hostile.url()}, {k_alpn});
    ASSERT_TRUE(accepting);
    core::runtime::spawn(echo_server(accepting));
    ASSERT_TRUE(hostile.wait_admitted(server));
    auto genuine = relayed_endpoint(dialler_key, {honest.url});
    auto fake = relayed_endpoint(impostor_key, {hostile.url()});
    ASSERT_TRUE(genuine && fake);
    ASSERT_TRUE(hostile.wait_admitted(impostor));

    auto task = [&]() -> asio::awaitable<void> {
        auto dialling = dial(genuine, address(server_key, {honest.url}));
        auto conn = co_await std::move(dialling);
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
        if (!conn) co_return;
        auto warm = co_await echo_within(*conn, 64 * 1024, 15s);
        EXPECT_EQ(warm, std::size_t{64 * 1024});
        // The impostor tries again and again while the genuine connection moves data.
        std::atomic<bool> echoing{true};
        std::atomic<int> attempts{0}, succeeded{0};
        auto impostor_loop = [&]() -> asio::awaitable<void> {
            while (echoing) {
                auto target = address(server_key, {hostile.url()});
                auto attempt = dial(fake, std::move(target));
                auto limited = std::move(attempt) || sleep(1s);
                auto outcome = co_await std::move(limited);
                ++attempts;
                if (outcome.index() == 0 && std::get<0>(outcome)) ++succeeded;
            }
        };
        auto impostor_done = test_support::spawn_future(core::runtime::executor(), impostor_loop());
        co_await expect_four_echoes(*conn);
        echoing = false;
        while (impostor_done.wait_for(0s) != std::future_status::ready) co_await sleep(10ms);
        EXPECT_GT(attempts.load(), 0);
        EXPECT_EQ(succeeded.load(), 0) << "an impostor's handshake succeeded";
        EXPECT_FALSE((*conn)->close_reason());
    };
    run(task());
    RecordProperty("impostor_packets_through_hostile_relay", std::to_string(impostor_packets.load()));
    EXPECT_EQ(genuine_packets.load(), 0u) << "packets of the genuine connection went to the hostile relay";
}

// A relay that floods the program with datagrams from a million made-up senders grows
// nothing that lasts: no route for any of them, and the process stays within the memory
// its queues may take.
TEST(HostileRelay, AFloodFromMadeUpSendersLeavesNoRoutesAndNoMemoryBehind) {
    FakeRelay hostile;
    const auto program_key = p2p::SecretKey::generate();
    auto program = layered_endpoint(program_key, {hostile.url()});
    ASSERT_TRUE(program.layer && program.endpoint);
    ASSERT_TRUE(hostile.wait_admitted(program_key.public_key()));
    ASSERT_TRUE(hostile.round_trip(program_key.public_key()));

    constexpr std::size_t k_frames = 1'000'000;
    constexpr std::size_t k_batch = 4096;
    constexpr std::size_t k_warm = 32 * k_batch;
    std::mt19937_64 rng(11);
    auto batch = [&] {
        std::vector<std::uint8_t> frames;
        for (std::size_t i = 0; i < k_batch; ++i) {
            rp::append_addressed(frames, rp::FrameKind::receive, random_key(rng), forged_datagram(rng, 64));
        }
        return frames;
    };
    // A first part of the flood, so that the receive queue, the spare payloads and the
    // allocator's arenas are as full as they get before the baseline is taken.
    for (std::size_t sent = 0; sent < k_warm; sent += k_batch) {
        ASSERT_TRUE(hostile.send_raw(program_key.public_key(), batch()));
    }
    ASSERT_TRUE(hostile.round_trip(program_key.public_key()));
    const auto before = test_support::held_bytes() / 1024;
    for (std::size_t sent = 0; sent < k_frames; sent += k_batch) {
        ASSERT_TRUE(hostile.send_raw(program_key.public_key(), batch()));
    }
    ASSERT_TRUE(hostile.round_trip(program_key.public_key()));
    const auto after = test_support::held_bytes() / 1024;
    RecordProperty("rss_before_kib", std::to_string(before));
    RecordProperty("rss_after_kib", std::to_string(after));
    EXPECT_EQ(program.layer->route_count(), 0u);
    EXPECT_LT(after, before + 32 * 1024) << k_frames << " forged datagrams took this process from " << before << " KiB";
}

// The route table keeps at most `max_routes` peers. Past it the one proven longest ago is
// forgotten and its datagrams take the relay its first packet came by, until its
// connection proves a relay again: every connection keeps working.
TEST(RelayRoutes, PastTheBoundTheOldestRouteIsForgottenAndItsConnectionGoesOn) {
    auto honest = Relay::start();
    ASSERT_FALSE(honest.url.empty());
    const auto server_key = p2p::SecretKey::generate();
    auto server = layered_endpoint(server_key, {honest.url}, {k_alpn}, 2);
    ASSERT_TRUE(server.layer && server.endpoint);
    core::runtime::spawn(echo_server(server.endpoint));
    std::vector<p2p::EndpointHandle> diallers;
    for (int i = 0; i < 3; ++i) diallers.push_back(relayed_endpoint(p2p::SecretKey::generate(), {honest.url}));

    auto task = [&]() -> asio::awaitable<void> {
        std::vector<p2p::ConnectionHandle> conns;
        for (auto& d : diallers) {
            auto dialling = dial(d, address(server_key, {honest.url}));
            auto conn = co_await std::move(dialling);
            EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
            if (!conn) co_return;
            conns.push_back(*conn);
            auto echoed = co_await echo_within(*conn, 64 * 1024, 15s);
            EXPECT_EQ(echoed, std::size_t{64 * 1024});
            EXPECT_LE(server.layer->route_count(), 2u);
        }
        EXPECT_EQ(server.layer->route_count(), 2u);
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < conns.size(); ++i) {
                auto echoed = co_await echo_within(conns[i], 256 * 1024, 15s);
                EXPECT_EQ(echoed, std::size_t{256 * 1024}) << "connection " << i << ", round " << round;
                EXPECT_LE(server.layer->route_count(), 2u);
            }
        }
    };
    run(task());
}

// A peer's route is what its connections proved; a new connection's handshake is not
// answered by it but the way its own packets come. A dialler whose first connection came
// through A, and which A no longer carries, reaches the endpoint again through B.
TEST(RelayRoutes, ANewConnectionIsAnsweredTheWayItCameWhateverRouteAnEarlierOneProved) {
    FakeRelay first;
    auto second = Relay::start();
    ASSERT_FALSE(second.url.empty());
    std::atomic<bool> cut{false};
    first.set_rule([&](FakeRelay& relay, const Key& from, const Key& to, std::span<const std::uint8_t> d) {
        if (!cut) (void)relay.deliver(to, from, d);
    });
    const auto server_key = p2p::SecretKey::generate();
    const auto dialler_key = p2p::SecretKey::generate();
    auto server = layered_endpoint(server_key, {first.url(), second.url}, {k_alpn});
    ASSERT_TRUE(server.layer && server.endpoint);
    core::runtime::spawn(echo_server(server.endpoint));
    ASSERT_TRUE(first.wait_admitted(server_key.public_key()));
    auto dialler = relayed_endpoint(dialler_key, {first.url(), second.url});
    ASSERT_TRUE(dialler);

    auto task = [&]() -> asio::awaitable<void> {
        {
            auto dialling = dial(dialler, address(server_key, {first.url()}));
            auto conn = co_await std::move(dialling);
            EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
            if (!conn) co_return;
            auto echoed = co_await echo_within(*conn, 64 * 1024, 15s);
            EXPECT_EQ(echoed, std::size_t{64 * 1024});
            EXPECT_EQ(server.layer->route_count(), 1u);
            (*conn)->close(0, "done");
        }
        cut = true;
        auto again = dial(dialler, address(server_key, {second.url}));
        auto limited = std::move(again) || sleep(10s);
        auto outcome = co_await std::move(limited);
        EXPECT_EQ(outcome.index(), 0u) << "the second connection's handshake was answered through the first relay";
        if (outcome.index() != 0) co_return;
        auto& conn = std::get<0>(outcome);
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
        if (!conn) co_return;
        auto echoed = co_await echo_within(*conn, 256 * 1024, 15s);
        EXPECT_EQ(echoed, std::size_t{256 * 1024});
    };
    run(task());
}

// --- logging in ---

struct UnknownFrameCase {
    const char* name;
    std::uint8_t kind;
    std::size_t payload;
};

void PrintTo(const UnknownFrameCase& c, std::ostream* os) { *os << c.name; }

class RelayLoginSkips : public ::testing::TestWithParam<UnknownFrameCase> {};

// A frame of a kind this version does not know, sent before the challenge, is skipped:
// a later relay version may send one first.
TEST_P(RelayLoginSkips, AFrameOfAnUnknownKindBeforeTheChallenge) {
    const auto& c = GetParam();
    FakeRelay relay(rp::encode(static_cast<rp::FrameKind>(c.kind), std::vector<std::uint8_t>(c.payload, 0x5a)));
    const auto key = p2p::SecretKey::generate();
    auto layer = p2p::RelayDatagrams::bind(key, relay_map({relay.url()}), fast_relays(false));
    ASSERT_TRUE(layer) << layer.error().text();
    EXPECT_TRUE(eventually([&] { return (*layer)->is_online(); })) << "not admitted after a frame of kind " << int{c.kind};
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayLoginSkips,
                         ::testing::Values(UnknownFrameCase{"KindZeroEmpty", 0, 0},
                                           UnknownFrameCase{"KindNine", 9, 12},
                                           UnknownFrameCase{"KindTwoHundredFull", 200, rp::k_max_payload},
                                           UnknownFrameCase{"KindTwoFiftyFive", 255, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A known frame other than the challenge still fails the login: skipping is for kinds this
// version does not know.
TEST(RelayLogin, AKnownFrameInPlaceOfTheChallengeFailsTheLogin) {
    FakeRelay relay(rp::encode(rp::FrameKind::admitted, {}));
    const auto key = p2p::SecretKey::generate();
    auto layer = p2p::RelayDatagrams::bind(key, relay_map({relay.url()}), fast_relays(false));
    ASSERT_TRUE(layer) << layer.error().text();
    std::optional<p2p::Error> error;
    eventually([&] {
        auto sent = (*layer)->send(address(p2p::SecretKey::generate(), {relay.url()}), std::vector<std::uint8_t>(4));
        if (!sent) error = sent.error();
        return error.has_value();
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->text().find("it sent no challenge"), std::string::npos) << error->text();
    EXPECT_FALSE((*layer)->is_online());
}

} // namespace hostile_relay_test
