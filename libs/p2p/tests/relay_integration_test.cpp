// The relay protocol end to end: a spawned `kestrafin-relay`, datagram layers in this
// process, echoing endpoints in processes of their own, and raw protocol clients for what
// a well-behaved endpoint never sends.
#include "p2p/relay_datagrams.hpp"
#include "p2p/address_probe.hpp"
#include "p2p/relay_protocol.hpp"

#include <core/runtime.hpp>
#include <fake_http/fake_http.hpp>
#include <gw_protocol/stream.hpp>
#include <test_support/process.hpp>
#include <test_support/temp_dir.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace rp = p2p::relay_protocol;
using namespace std::chrono_literals;
using test_support::Process;

constexpr auto k_wait = 20s;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = k_wait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// A spawned relay and the URL that reaches it.
struct Relay {
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
    std::string url;

    static Relay start(std::vector<std::string> args, std::string listen = "127.0.0.1:0",
                       std::string url_host = "127.0.0.1", std::string scheme = "http") {
        std::vector<std::string> argv = {KF_RELAY_EXE, "--listen", listen};
        argv.insert(argv.end(), args.begin(), args.end());
        Relay relay;
        relay.process = Process::start(argv, {"NO_COLOR=1"});
        auto first = relay.process->next_line(k_wait);
        if (!first || !first->starts_with("listening ")) {
            ADD_FAILURE() << "relay did not start: " << relay.process->output();
            return relay;
        }
        relay.port = static_cast<std::uint16_t>(std::stoi(first->substr(first->rfind(':') + 1)));
        relay.url = fmt::format("{}://{}:{}", scheme, url_host, relay.port);
        return relay;
    }

    url::Url parsed() const { return url::Url::parse(url).value(); }
};

p2p::RelayOptions fast_options() {
    p2p::RelayOptions options;
    options.timing.backoff_initial = 20ms;
    options.timing.backoff_max = 300ms;
    options.timing.connect_timeout = 5s;
    return options;
}

std::shared_ptr<p2p::RelayDatagrams> bind(const p2p::SecretKey& key, const std::vector<std::string>& relays,
                                          p2p::RelayOptions options = fast_options()) {
    p2p::RelayMap map;
    for (const auto& r : relays) map.push_back({url::Url::parse(r).value(), 7842});
    auto layer = p2p::RelayDatagrams::bind(key, map, std::move(options));
    EXPECT_TRUE(layer) << layer.error().text();
    return layer ? *layer : nullptr;
}

p2p::PeerAddress address(const p2p::SecretKey& key, const std::vector<std::string>& relays) {
    p2p::PeerAddress to{key.public_key(), {}};
    for (const auto& r : relays) to.relays.push_back(url::Url::parse(r).value());
    return to;
}

std::optional<p2p::Datagram> receive_within(p2p::Datagrams& layer, std::chrono::milliseconds limit = k_wait) {
    using namespace asio::experimental::awaitable_operators;
    auto task = [&layer, limit]() -> asio::awaitable<std::optional<p2p::Datagram>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto r = co_await (layer.receive() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
        co_return std::nullopt;
    };
    return core::runtime::block_on(task());
}

// An echoing endpoint in a process of its own.
std::unique_ptr<Process> start_peer(const p2p::SecretKey& key, const std::vector<std::string>& relays, bool accept = false) {
    std::vector<std::string> argv = {KF_PEER_EXE, "--key", key.secret_text(), "--accept", accept ? "1" : "0"};
    for (const auto& r : relays) {
        argv.push_back("--relay");
        argv.push_back(r);
    }
    auto peer = Process::start(argv);
    EXPECT_TRUE(peer->wait_for("online", k_wait)) << peer->output();
    return peer;
}

std::vector<std::uint8_t> datagram(std::uint32_t seq, std::size_t size = rp::k_max_datagram) {
    std::vector<std::uint8_t> d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(seq * 31 + i * 7);
    if (size >= 4) std::memcpy(d.data(), &seq, 4);
    return d;
}

// Sends `rounds` windows of `window` datagrams to an echoing peer and checks every echo.
void exchange(p2p::Datagrams& layer, const p2p::PeerAddress& echo, std::uint32_t rounds, std::uint32_t window,
              const std::function<void()>& between = {}) {
    std::uint32_t seq = 0;
    for (std::uint32_t round = 0; round < rounds; ++round) {
        std::map<std::uint32_t, std::vector<std::uint8_t>> sent;
        for (std::uint32_t i = 0; i < window; ++i, ++seq) {
            auto d = datagram(seq);
            auto ok = layer.send(echo, d);
            ASSERT_TRUE(ok) << ok.error().text();
            sent.emplace(seq, std::move(d));
        }
        if (between) between();
        while (!sent.empty()) {
            auto got = receive_within(layer);
            ASSERT_TRUE(got) << "round " << round << ": " << sent.size() << " echoes missing";
            EXPECT_EQ(got->source, echo.key);
            ASSERT_GE(got->payload.size(), 4u);
            std::uint32_t s;
            std::memcpy(&s, got->payload.data(), 4);
            auto it = sent.find(s);
            ASSERT_NE(it, sent.end()) << "unexpected echo " << s;
            EXPECT_EQ(got->payload, it->second);
            sent.erase(it);
        }
    }
}

// Retries one datagram until its echo comes back: for the moments right after a relay
// (re)admits someone, when a datagram may still be dropped.
bool echo_arrives(p2p::Datagrams& layer, const p2p::PeerAddress& echo) {
    for (int i = 0; i < 200; ++i) {
        (void)layer.send(echo, datagram(99));
        if (auto got = receive_within(layer, 100ms); got && got->source == echo.key) return true;
    }
    return false;
}

// The error a send to `to` gives once the layer knows its relays fail, or nothing.
std::optional<p2p::Error> first_error(p2p::Datagrams& layer, const p2p::PeerAddress& to) {
    std::optional<p2p::Error> error;
    eventually([&] {
        auto r = layer.send(to, datagram(1, 4));
        if (!r) error = r.error();
        return error.has_value();
    });
    return error;
}

// A relay over plain TCP, an echoing peer B and an endpoint A here, both admitted.
struct EchoSetup {
    Relay relay = Relay::start({"--allow-all"});
    p2p::SecretKey b_key = p2p::SecretKey::generate();
    std::unique_ptr<Process> peer = start_peer(b_key, {relay.url});
    p2p::SecretKey a_key = p2p::SecretKey::generate();
    std::shared_ptr<p2p::RelayDatagrams> a = bind(a_key, {relay.url});

    bool online() const {
        return eventually([&] { return a->is_online(); });
    }
    p2p::PeerAddress echo() const { return address(b_key, {relay.url}); }
};

// A relay protocol client on a plain blocking socket, for what the real client never does.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::string host = "127.0.0.1", int receive_buffer = 0) {
        // Close-on-exec: the peers this test starts must not keep the connection open.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (receive_buffer) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { ::close(m_fd); }

    bool connected() const { return m_connected; }

    void write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }
    void write(std::string_view text) { write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }

    // The answer head, or what came before the connection ended.
    std::string head(std::string_view request) {
        write(request);
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (::recv(m_fd, &c, 1, 0) != 1) break;
            got += c;
        }
        return got;
    }

    std::optional<std::pair<rp::FrameKind, std::vector<std::uint8_t>>> frame() {
        std::array<std::uint8_t, 5> head{};
        if (!read_exact(head.data(), head.size())) return std::nullopt;
        auto h = gw_protocol::stream::read_header(head);
        std::vector<std::uint8_t> payload(h.length);
        if (!read_exact(payload.data(), payload.size())) return std::nullopt;
        return std::pair{static_cast<rp::FrameKind>(h.kind), std::move(payload)};
    }

    // Upgrades and reads the challenge.
    std::vector<std::uint8_t> challenge(std::string_view host_header) {
        auto answer = head(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                                       host_header, rp::k_upgrade_token));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
        auto f = frame();
        EXPECT_TRUE(f && f->first == rp::FrameKind::challenge && f->second.size() == 32);
        return f ? f->second : std::vector<std::uint8_t>(32);
    }

    void auth(const p2p::SecretKey& key, std::span<const std::uint8_t> challenge, std::string_view name) {
        auto message = rp::auth_message(std::span<const std::uint8_t, 32>(challenge.data(), 32), name);
        write(rp::encode_auth(key.public_key(), key.sign(message)));
    }

    // Upgrades (Host: `host`, else `name`), signs the challenge for `name` and expects to
    // be admitted.
    bool admit(const p2p::SecretKey& key, std::string_view name, std::string_view host = {}) {
        auto c = challenge(host.empty() ? name : host);
        auth(key, c, name);
        auto f = frame();
        return f && f->first == rp::FrameKind::admitted;
    }

    // Reads frames until a denied one (its reason) or the end.
    std::optional<std::string> denied() {
        while (auto f = frame()) {
            if (f->first == rp::FrameKind::denied) return std::string(f->second.begin(), f->second.end());
        }
        return std::nullopt;
    }

    // True when the relay closes the connection (nothing more to read).
    bool ends() {
        char c;
        return ::recv(m_fd, &c, 1, 0) == 0;
    }

private:
    bool read_exact(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(m_fd, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
};

std::string allow_file(const test_support::TempDir& dir, const std::vector<const p2p::SecretKey*>& keys,
                       const std::string& name = "allow.txt") {
    std::string text = "# ids admitted by this relay\n\n";
    for (const auto* k : keys) text += k->id_text() + "  # a device\n";
    return dir.write(name, text).string();
}

std::string id_field(const p2p::SecretKey& key) { return "id=\"" + key.id_text() + "\""; }

TEST(RelayCommandLine, VersionUsageAndCleanStop) {
    auto version = Process::start({KF_RELAY_EXE, "--version"});
    EXPECT_EQ(version->next_line(k_wait), "kestrafin-relay 0.1.10");
    EXPECT_EQ(version->wait(k_wait), 0);

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "kestrafin-relay: --listen HOST:PORT is required"},
        {{"--listen", "127.0.0.1:0"}, "kestrafin-relay: give exactly one of --allow FILE and --allow-all"},
        {{"--listen", "127.0.0.1:0", "--allow-all", "--allow", "x"},
         "kestrafin-relay: give exactly one of --allow FILE and --allow-all"},
        {{"--listen", "127.0.0.1:0", "--allow-all", "--tls-cert", "c.pem"},
         "kestrafin-relay: --tls-cert and --tls-key go together"},
        {{"--listen", "127.0.0.1", "--allow-all"}, "kestrafin-relay: --listen `127.0.0.1` is not HOST:PORT"},
        {{"--listen", "127.0.0.1:99999", "--allow-all"}, "kestrafin-relay: --listen `127.0.0.1:99999` has no valid port"},
        {{"--bogus"}, "kestrafin-relay: unknown argument `--bogus`"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KF_RELAY_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto p = Process::start(argv);
        EXPECT_EQ(p->next_line(k_wait), c.error);
        EXPECT_EQ(p->wait(k_wait), 2);
    }

    test_support::TempDir dir;
    auto missing = Process::start({KF_RELAY_EXE, "--listen", "127.0.0.1:0", "--allow", (dir / "none.txt").string()});
    EXPECT_EQ(missing->wait(k_wait), 1);
    EXPECT_NE(missing->output().find("none.txt: No such file or directory"), std::string::npos) << missing->output();
    auto bad_id = Process::start({KF_RELAY_EXE, "--listen", "127.0.0.1:0", "--allow", dir.write("bad", "# x\nnot-a-key\n").string()});
    EXPECT_EQ(bad_id->wait(k_wait), 1);
    EXPECT_NE(bad_id->output().find("bad:2: "), std::string::npos) << bad_id->output();

    auto relay = Relay::start({"--allow-all"});
    relay.process->signal(SIGTERM);
    EXPECT_EQ(relay.process->wait(k_wait), 0);
}

TEST(RelayDatagrams, TwoProcessesExchangeManyFullSizeDatagramsBothWays) {
    EchoSetup s;
    ASSERT_TRUE(s.online());
    EXPECT_EQ(s.a->id(), s.a_key.public_key());

    exchange(*s.a, s.echo(), 40, 50);
    auto got = s.a->send(s.echo(), std::vector<std::uint8_t>(rp::k_max_datagram + 1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), p2p::Error::Kind::too_large);
}

TEST(RelayDatagrams, AnIdOffTheAllowListIsDeniedAndStaysOffline) {
    test_support::TempDir dir;
    auto other = p2p::SecretKey::generate();
    auto relay = Relay::start({"--allow", allow_file(dir, {&other})});
    auto key = p2p::SecretKey::generate();
    auto a = bind(key, {relay.url});
    auto error = first_error(*a, address(other, {relay.url}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), p2p::Error::Kind::not_admitted);
    EXPECT_EQ(error->text(), "relay " + relay.url + " did not admit this device: not on the allow-list");
    EXPECT_FALSE(a->is_online());
    EXPECT_TRUE(relay.process->wait_for("reason=\"not on the allow-list\"", k_wait));
    std::this_thread::sleep_for(300ms);  // several more attempts, all refused
    EXPECT_FALSE(a->is_online());
}

TEST(RelayAdmission, RawClientsAreDeniedForBadAuth) {
    auto relay = Relay::start({"--allow-all", "--auth-timeout-ms", "300"});
    const std::string name = "127.0.0.1:" + std::to_string(relay.port);
    auto key = p2p::SecretKey::generate();
    struct Case {
        const char* what;
        std::function<void(RawClient&, std::span<const std::uint8_t>)> act;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a forged signature",
         [&](RawClient& c, std::span<const std::uint8_t> challenge) {
             auto message = rp::auth_message(std::span<const std::uint8_t, 32>(challenge.data(), 32), name);
             auto signature = p2p::SecretKey::generate().sign(message);  // someone else's key
             c.write(rp::encode_auth(key.public_key(), signature));
         },
         "bad signature"},
        {"a signature naming another relay",
         [&](RawClient& c, std::span<const std::uint8_t> challenge) { c.auth(key, challenge, "relay.example.com:443"); },
         "bad signature"},
        {"an old challenge",
         [&](RawClient& c, std::span<const std::uint8_t>) {
             std::vector<std::uint8_t> stale(32, 0);
             c.auth(key, stale, name);
         },
         "bad signature"},
        {"no auth in time", [](RawClient&, std::span<const std::uint8_t>) {}, "no auth in time"},
        {"a datagram before auth",
         [&](RawClient& c, std::span<const std::uint8_t>) {
             c.write(rp::encode_addressed(rp::FrameKind::send, key.public_key(), datagram(1, 8)));
         },
         "protocol error"},
    };
    for (const auto& c : cases) {
        RawClient client(relay.port);
        ASSERT_TRUE(client.connected());
        auto challenge = client.challenge(name);
        c.act(client, challenge);
        EXPECT_EQ(client.denied(), c.reason) << c.what;
        EXPECT_TRUE(client.ends()) << c.what;
    }

    // A correct auth against the Host header's name is admitted.
    RawClient good(relay.port);
    EXPECT_TRUE(good.admit(key, name));
}

TEST(RelayAdmission, TheRelaysNameWinsOverTheHostHeader) {
    auto relay = Relay::start({"--allow-all", "--name", "relay.example.com:443"});
    auto key = p2p::SecretKey::generate();
    {
        RawClient client(relay.port);
        auto challenge = client.challenge("127.0.0.1:" + std::to_string(relay.port));
        client.auth(key, challenge, "127.0.0.1:" + std::to_string(relay.port));
        EXPECT_EQ(client.denied(), "bad signature");
    }
    RawClient client(relay.port);
    EXPECT_TRUE(client.admit(key, "relay.example.com:443", "127.0.0.1:" + std::to_string(relay.port)));
}

TEST(RelayAdmission, UpgradesOnlyToAVersionItSpeaks) {
    auto relay = Relay::start({"--allow-all"});
    struct Case {
        std::string request;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: kestrafin-relay/2\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
        {"POST / HTTP/1.1\r\nHost: x\r\nUpgrade: kestrafin-relay/1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET / HTTP/1.0\r\nUpgrade: kestrafin-relay/1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: kestrafin-relay/2, kestrafin-relay/1\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols"},
    };
    for (const auto& c : cases) {
        RawClient client(relay.port);
        auto head = client.head(c.request);
        EXPECT_TRUE(head.starts_with(c.status + "\r\n")) << head;
        if (c.status.find("426") != std::string::npos) {
            EXPECT_NE(head.find("\r\nUpgrade: kestrafin-relay/1\r\n"), std::string::npos) << head;
        }
    }

    // The client says what a relay of another version speaks.
    auto other = fake_http::Server::http([](const fake_http::Request&) {
        fake_http::Response r = fake_http::Response::text("this relay speaks kestrafin-relay/9\n", 426);
        r.headers.emplace_back("Upgrade", "kestrafin-relay/9");
        return r;
    });
    auto key = p2p::SecretKey::generate();
    const std::string url = other->base_url();
    auto a = bind(key, {url});
    auto error = first_error(*a, address(key, {url}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "relay " + url + " is unreachable: it speaks kestrafin-relay/9, not kestrafin-relay/1");
    EXPECT_EQ(other->requests().at(0).header("Upgrade"), "kestrafin-relay/1");
    EXPECT_EQ(other->requests().at(0).header("Host"), url.substr(std::string("http://").size()));
}

TEST(RelayAdmission, TheNewestConnectionOfAnIdWins) {
    auto relay = Relay::start({"--allow-all"});
    const std::string name = "127.0.0.1:" + std::to_string(relay.port);
    auto key = p2p::SecretKey::generate();
    RawClient older(relay.port);
    ASSERT_TRUE(older.admit(key, name));

    // A send to an id nobody has is dropped; the connection lives on and answers pings.
    older.write(rp::encode_addressed(rp::FrameKind::send, p2p::SecretKey::generate().public_key(), datagram(1, 30)));
    older.write(rp::encode(rp::FrameKind::ping, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    auto pong = older.frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, rp::FrameKind::pong);
    EXPECT_EQ(pong->second, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    auto newer = bind(key, {relay.url});
    ASSERT_TRUE(eventually([&] { return newer->is_online(); }));
    EXPECT_EQ(older.denied(), "replaced");
    EXPECT_TRUE(older.ends());
}

TEST(RelayAdmission, AnOversizedFrameEndsTheConnection) {
    auto relay = Relay::start({"--allow-all"});
    const std::string name = "127.0.0.1:" + std::to_string(relay.port);
    auto key = p2p::SecretKey::generate();
    RawClient client(relay.port);
    ASSERT_TRUE(client.admit(key, name));
    std::array<std::uint8_t, 5> head{};
    gw_protocol::stream::write_header(head, static_cast<std::uint8_t>(rp::FrameKind::send), 64 * 1024);
    client.write(head);
    EXPECT_EQ(client.denied(), "protocol error");
    EXPECT_TRUE(client.ends());
}

TEST(RelayAllowList, ASighupReloadDropsAnId) {
    test_support::TempDir dir;
    auto a_key = p2p::SecretKey::generate();
    auto b_key = p2p::SecretKey::generate();
    auto file = allow_file(dir, {&a_key, &b_key});
    auto relay = Relay::start({"--allow", file});
    auto a = bind(a_key, {relay.url});
    auto b = bind(b_key, {relay.url});
    ASSERT_TRUE(eventually([&] { return a->is_online() && b->is_online(); }));

    allow_file(dir, {&a_key});
    relay.process->signal(SIGHUP);
    ASSERT_TRUE(relay.process->wait_for("allow-list reloaded", k_wait)) << relay.process->output();
    EXPECT_TRUE(eventually([&] { return !b->is_online(); }));
    EXPECT_TRUE(relay.process->wait_for_count("reason=\"no longer allowed\"", 1, k_wait)) << relay.process->output();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(b->is_online());
    EXPECT_TRUE(a->is_online());

    // A file that no longer reads keeps the list in force.
    dir.write("allow.txt", "garbage\n");
    relay.process->signal(SIGHUP);
    EXPECT_TRUE(relay.process->wait_for("allow-list not reloaded; keeping the previous one", k_wait));
    EXPECT_TRUE(a->is_online());
}

TEST(RelayDatagrams, ARestartedRelayIsRejoinedWithoutANewBind) {
    EchoSetup s;
    auto& relay = s.relay;
    auto& a = s.a;
    ASSERT_TRUE(s.online());
    auto echo = s.echo();
    ASSERT_TRUE(echo_arrives(*a, echo));

    relay.process->signal(SIGKILL);
    relay.process->wait(k_wait);
    EXPECT_TRUE(eventually([&] { return !a->is_online(); }));
    // Meanwhile datagrams are dropped; once the relay has failed to answer, a send says why.
    EXPECT_TRUE(eventually([&] {
        auto r = a->send(echo, datagram(5));
        return !r && r.error().text() == "relay " + relay.url + " is unreachable: Connection refused";
    }));

    auto again = Relay::start({"--allow-all"}, "127.0.0.1:" + std::to_string(relay.port));
    ASSERT_EQ(again.port, relay.port);
    EXPECT_TRUE(eventually([&] { return a->is_online(); }));
    ASSERT_TRUE(echo_arrives(*a, echo));
    exchange(*a, echo, 5, 20);
}

TEST(RelayDatagrams, NetworkChangeReplacesTheConnection) {
    EchoSetup s;
    auto& relay = s.relay;
    auto& a = s.a;
    const auto& a_key = s.a_key;
    ASSERT_TRUE(s.online());
    ASSERT_TRUE(relay.process->wait_for_count(id_field(a_key), 1, k_wait));

    a->network_change();
    ASSERT_TRUE(relay.process->wait_for_count("client admitted " + id_field(a_key), 2, k_wait)) << relay.process->output();
    EXPECT_TRUE(relay.process->wait_for_count("client closed " + id_field(a_key), 1, k_wait)) << relay.process->output();
    EXPECT_TRUE(eventually([&] { return a->is_online(); }));
    exchange(*a, s.echo(), 3, 20);
}

TEST(RelayDatagrams, AStalledReceiverDoesNotSlowAnother) {
    EchoSetup s;
    auto& relay = s.relay;
    auto& a = s.a;
    ASSERT_TRUE(s.online());
    const std::string name = "127.0.0.1:" + std::to_string(relay.port);
    auto stalled_key = p2p::SecretKey::generate();
    auto stalled = std::make_unique<RawClient>(relay.port, "127.0.0.1", 4096);
    ASSERT_TRUE(stalled->admit(stalled_key, name));
    // From here on it reads nothing.

    auto to_stalled = address(stalled_key, {relay.url});
    auto started = std::chrono::steady_clock::now();
    exchange(*a, s.echo(), 40, 20, [&] {
        for (std::uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(a->send(to_stalled, datagram(i)));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    stalled.reset();
    auto closed = relay.process->wait_for("client closed " + id_field(stalled_key), k_wait);
    ASSERT_TRUE(closed) << relay.process->output();
    EXPECT_NE(closed->find(" dropped="), std::string::npos) << *closed;
}

TEST(RelayDatagrams, RelaysBeyondTheHomeConnectWhenFirstNeeded) {
    auto home = Relay::start({"--allow-all"});
    auto second = Relay::start({"--allow-all"});
    auto b_key = p2p::SecretKey::generate();
    auto peer = start_peer(b_key, {second.url});

    auto a_key = p2p::SecretKey::generate();
    auto a = bind(a_key, {home.url, second.url});
    ASSERT_TRUE(eventually([&] { return a->is_online(); }));
    ASSERT_TRUE(home.process->wait_for_count(id_field(a_key), 1, k_wait));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(second.process->count(id_field(a_key)), 0u) << "only the home relay is connected at bind";

    // The peer is reached through its own relay, connected on first use; its echoes come
    // back through the relay they arrived by.
    ASSERT_TRUE(echo_arrives(*a, address(b_key, {second.url})));
    EXPECT_EQ(second.process->count("client admitted " + id_field(a_key)), 1u);
    auto got = a->send(address(b_key, {second.url}), datagram(7));
    ASSERT_TRUE(got);
    auto echo = receive_within(*a);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->relay->href(), url::Url::parse(second.url)->href());

    // Inserting known relays changes nothing; an endpoint that accepts connections has all
    // of its relays connected from the start.
    a->insert_relay({url::Url::parse(second.url).value(), std::nullopt});
    a->insert_relay({url::Url::parse(home.url).value(), std::nullopt});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(home.process->count("client admitted " + id_field(a_key)), 1u);
    EXPECT_EQ(second.process->count("client admitted " + id_field(a_key)), 1u);

    auto c_key = p2p::SecretKey::generate();
    auto options = fast_options();
    options.accept_connections = true;
    auto c = bind(c_key, {home.url, second.url}, options);
    EXPECT_TRUE(second.process->wait_for_count("client admitted " + id_field(c_key), 1, k_wait));
    EXPECT_TRUE(home.process->wait_for_count("client admitted " + id_field(c_key), 1, k_wait));
}

TEST(RelayDatagrams, AnEmptyMapIsOfflineUntilARelayIsInserted) {
    auto relay = Relay::start({"--allow-all"});
    auto key = p2p::SecretKey::generate();
    auto a = bind(key, {});
    EXPECT_FALSE(a->is_online());
    auto nowhere = a->send(address(p2p::SecretKey::generate(), {}), datagram(1, 4));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind(), p2p::Error::Kind::no_route);

    a->insert_relay({url::Url::parse(relay.url).value(), 7842});
    EXPECT_TRUE(eventually([&] { return a->is_online(); }));
    a->close();
    EXPECT_FALSE(a->is_online());
    auto closed = a->send(address(key, {relay.url}), datagram(1, 4));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), p2p::Error::Kind::closed);
    EXPECT_FALSE(receive_within(*a, 1s));
}

TEST(RelayDatagrams, RefusesRelayUrlsThatAreNotHttp) {
    auto key = p2p::SecretKey::generate();
    p2p::RelayMap map = {{url::Url::parse("quic://relay.example.com").value(), std::nullopt}};
    auto layer = p2p::RelayDatagrams::bind(key, map);
    ASSERT_FALSE(layer);
    EXPECT_EQ(layer.error().text(), "relay url `quic://relay.example.com` cannot be used: the scheme is quic, not http or https");
}

TEST(RelayTls, TrustsOnlyTheInjectedRootForTheRightHost) {
    fake_http::TestCa ca;
    test_support::TempDir dir;
    auto cert = dir.write("leaf.pem", ca.leaf_pem()).string();
    auto leaf_key = dir.write("leaf.key", ca.leaf_key_pem()).string();
    auto relay = Relay::start({"--allow-all", "--tls-cert", cert, "--tls-key", leaf_key}, "127.0.0.1:0", "localhost", "https");

    auto trusting = fast_options();
    trusting.test_roots_der = {ca.ca_der()};
    auto key = p2p::SecretKey::generate();
    auto a = bind(key, {relay.url}, trusting);
    EXPECT_TRUE(eventually([&] { return a->is_online(); }));

    auto plain = bind(p2p::SecretKey::generate(), {relay.url});
    auto untrusted = first_error(*plain, address(key, {relay.url}));
    ASSERT_TRUE(untrusted);
    EXPECT_TRUE(untrusted->text().starts_with("relay " + relay.url + " is unreachable: TLS: ")) << untrusted->text();
    EXPECT_NE(untrusted->text().find("certificate verify failed"), std::string::npos) << untrusted->text();
    EXPECT_FALSE(plain->is_online());

    // The same certificate served on an address it does not name.
    auto elsewhere = Relay::start({"--allow-all", "--tls-cert", cert, "--tls-key", leaf_key}, "127.0.0.2:0", "127.0.0.2", "https");
    auto wrong_host = bind(p2p::SecretKey::generate(), {elsewhere.url}, trusting);
    auto mismatch = first_error(*wrong_host, address(key, {elsewhere.url}));
    ASSERT_TRUE(mismatch);
    EXPECT_NE(mismatch->text().find("certificate verify failed"), std::string::npos) << mismatch->text();
    EXPECT_FALSE(wrong_host->is_online());
}

} // namespace

namespace {

// The relay's UDP address probe on its TCP port: the answer names the address the probe
// came from, is no larger than the probe, and comes only for well-formed requests at a
// bounded rate per source.
TEST(RelayAddressProbe, AnswersWithTheObservedAddressAtABoundedRate) {
    auto relay = Relay::start({"--allow-all"});
    ASSERT_NE(relay.port, 0);
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    socket.non_blocking(true);
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), relay.port);
    auto receive_all = [&](std::chrono::milliseconds limit) {
        std::vector<std::vector<std::uint8_t>> out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::array<std::uint8_t, 2048> buf;
            asio::ip::udp::endpoint from;
            std::error_code ec;
            const auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            EXPECT_EQ(from, to);
            out.emplace_back(buf.begin(), buf.begin() + n);
        }
        return out;
    };

    // Broken requests get nothing.
    p2p::address_probe::TransactionId id{};
    id[0] = 42;
    auto request = p2p::address_probe::encode_request(id);
    const std::vector<std::vector<std::uint8_t>> broken = {
        {request.begin(), request.end() - 1},
        {},
        std::vector<std::uint8_t>(1400, 0),
        [&] { std::vector<std::uint8_t> v(request.begin(), request.end()); v[4] = 2; return v; }(),
    };
    for (const auto& b : broken) socket.send_to(asio::buffer(b), to);
    EXPECT_TRUE(receive_all(200ms).empty());

    socket.send_to(asio::buffer(request), to);
    auto answers = receive_all(300ms);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].size(), request.size());
    auto answer = p2p::address_probe::parse_answer(answers[0]);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, id);
    EXPECT_EQ(answer->observed, socket.local_endpoint());

    // A burst from one source is answered at most at the relay's rate (20 a second).
    for (int i = 0; i < 100; ++i) socket.send_to(asio::buffer(request), to);
    const auto burst = receive_all(300ms);
    EXPECT_GE(burst.size(), 5u);
    EXPECT_LE(burst.size(), 26u);
}

} // namespace
