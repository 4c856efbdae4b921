// The relay protocol end to end: a spawned `kestrafin-relay`, datagram layers in this
// process, echoing endpoints in processes of their own, and raw protocol clients for what
// a well-behaved endpoint never sends.
#include "p2p/relay_datagrams.hpp"
#include "p2p/address_probe.hpp"
#include "p2p/relay_protocol.hpp"

#include "p2p_test.hpp"

#include <core/runtime.hpp>
#include <fake_http/fake_http.hpp>
#include <gw_protocol/stream.hpp>
#include <test_support/held_memory.hpp>
#include <test_support/process.hpp>
#include <test_support/temp_dir.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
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

// An endpoint that accepts connections: all of its relays are connected from the start.
p2p::RelayOptions accepting_options() {
    auto options = fast_options();
    options.accept_connections = true;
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
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, limit);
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
    // `source`: the local address to connect from (another loopback address is another
    // source to the relay).
    explicit RawClient(std::uint16_t port, std::string host = "127.0.0.1", int receive_buffer = 0,
                       std::string source = {}) {
        // Close-on-exec: the peers this test starts must not keep the connection open.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (receive_buffer) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (!source.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { ::close(m_fd); }

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }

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

    // True while the connection is open and nothing has arrived, without waiting.
    bool quiet() {
        char c;
        return ::recv(m_fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    // True once the relay has closed the connection, without waiting.
    bool closed() {
        char c;
        const auto n = ::recv(m_fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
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
// The relay's log line for the device's admission.
std::string admitted(const p2p::SecretKey& key) { return "client admitted " + id_field(key); }

TEST(RelayCommandLine, VersionUsageAndCleanStop) {
    auto version = Process::start({KF_RELAY_EXE, "--version"});
    EXPECT_EQ(version->next_line(k_wait), "kestrafin-relay 0.1.10");
    EXPECT_EQ(version->wait(k_wait), 0);
    auto help = Process::start({KF_RELAY_EXE, "--help"});
    EXPECT_EQ(help->next_line(k_wait), "usage: kestrafin-relay --listen HOST:PORT (--allow FILE | --allow-all)");
    EXPECT_EQ(help->wait(k_wait), 0);
    EXPECT_NE(help->output().find("--name is the HOST:PORT clients dial"), std::string::npos) << help->output();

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
        // Beyond loopback the relay must know its own name: a Host header is the client's word.
        {{"--listen", "0.0.0.0:0", "--allow-all"},
         "kestrafin-relay: --name HOST:PORT is required: the relay listens on 0.0.0.0:0, not on loopback alone"},
        {{"--listen", "[::]:0", "--allow-all"},
         "kestrafin-relay: --name HOST:PORT is required: the relay listens on [::]:0, not on loopback alone"},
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

    // Signed for the name the Host header gives, which is not the relay's own: the login a
    // forwarder passes on.
    {
        RawClient client(relay.port);
        auto challenge = client.challenge("relay.example.com:443");
        client.auth(key, challenge, "relay.example.com:443");
        EXPECT_EQ(client.denied(), "bad signature");
    }

    // A correct auth for the relay's loopback address, or localhost, is admitted.
    RawClient good(relay.port);
    EXPECT_TRUE(good.admit(key, name));
    RawClient local(relay.port);
    EXPECT_TRUE(local.admit(p2p::SecretKey::generate(), "localhost:" + std::to_string(relay.port)));
}

TEST(RelayAdmission, TheRelaysNameWinsOverTheHostHeader) {
    // Given in another case than a client writes it: compared in lower case.
    auto relay = Relay::start({"--allow-all", "--name", "Relay.Example.COM:443"});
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
    ASSERT_TRUE(relay.process->wait_for_count(admitted(a_key), 2, k_wait)) << relay.process->output();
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

TEST(RelayDatagrams, ABurstQueuedForAClientArrivesWholeAndInOrder) {
    // The receiver reads nothing while the burst comes: the relay queues it and writes it
    // in large pieces; every frame must come out whole, addressed and in order, with a ping
    // answered in its place among them.
    auto relay = Relay::start({"--allow-all"});
    const std::string name = "127.0.0.1:" + std::to_string(relay.port);
    auto sender_key = p2p::SecretKey::generate();
    auto receiver_key = p2p::SecretKey::generate();
    RawClient sender(relay.port);
    RawClient receiver(relay.port);
    ASSERT_TRUE(sender.admit(sender_key, name));
    ASSERT_TRUE(receiver.admit(receiver_key, name));

    // Sizes vary so frame boundaries fall anywhere in the relay's writes; fewer frames
    // than the relay queues for one client.
    const std::uint32_t count = 400;
    std::vector<std::uint8_t> burst;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto d = datagram(i, 4 + (i * 397) % (rp::k_max_datagram - 3));
        auto frame = rp::encode_addressed(rp::FrameKind::send, receiver_key.public_key(), d);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    sender.write(burst);
    std::this_thread::sleep_for(200ms);
    const std::array<std::uint8_t, rp::k_ping_size> nonce{9, 8, 7, 6, 5, 4, 3, 2};
    receiver.write(rp::encode(rp::FrameKind::ping, nonce));

    std::uint32_t next = 0;
    bool pong = false;
    while (next < count || !pong) {
        auto f = receiver.frame();
        ASSERT_TRUE(f) << "the relay's stream ended after " << next << " datagrams";
        if (f->first == rp::FrameKind::pong) {
            EXPECT_EQ(f->second, std::vector<std::uint8_t>(nonce.begin(), nonce.end()));
            pong = true;
            continue;
        }
        ASSERT_EQ(f->first, rp::FrameKind::receive);
        ASSERT_GE(f->second.size(), rp::k_id_size);
        EXPECT_TRUE(std::equal(sender_key.public_key().begin(), sender_key.public_key().end(), f->second.begin()));
        const std::vector<std::uint8_t> payload(f->second.begin() + rp::k_id_size, f->second.end());
        ASSERT_EQ(payload, datagram(next, 4 + (next * 397) % (rp::k_max_datagram - 3))) << "datagram " << next;
        ++next;
    }
}

TEST(RelayDatagrams, BurstsTakingTurnsBetweenClientsEachArriveWholeAndOnlyAtTheirOwn) {
    // A client whose queue is written out hands its write buffers to the relay's spares,
    // and the next client to get a burst writes from them: each burst must come out
    // whole and in order at its own receiver, with nothing of an earlier one (longer
    // frames, another receiver's) in it, and the other receiver must get nothing.
    auto relay = Relay::start({"--allow-all"});
    const std::string name = "127.0.0.1:" + std::to_string(relay.port);
    auto sender_key = p2p::SecretKey::generate();
    std::array<p2p::SecretKey, 2> receiver_keys{p2p::SecretKey::generate(), p2p::SecretKey::generate()};
    RawClient sender(relay.port);
    RawClient first(relay.port);
    RawClient second(relay.port);
    ASSERT_TRUE(sender.admit(sender_key, name));
    ASSERT_TRUE(first.admit(receiver_keys[0], name));
    ASSERT_TRUE(second.admit(receiver_keys[1], name));
    std::array<RawClient*, 2> receivers{&first, &second};

    struct Round {
        std::size_t to;
        std::uint32_t count;
        std::size_t size;  // 0: sizes that vary from frame to frame
    };
    const Round rounds[] = {
        {0, 300, rp::k_max_datagram},  // large frames fill a buffer first
        {1, 200, 40},                  // short ones over what they left
        {0, 60, 0},
        {1, 300, rp::k_max_datagram},
        {0, 1, 4},
        {1, 250, 0},
    };
    std::uint32_t seq = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE("round from datagram " + std::to_string(seq));
        auto size_of = [&](std::uint32_t i) { return round.size ? round.size : 4 + (i * 397) % (rp::k_max_datagram - 3); };
        std::vector<std::uint8_t> burst;
        for (std::uint32_t i = seq; i < seq + round.count; ++i) {
            auto frame = rp::encode_addressed(rp::FrameKind::send, receiver_keys[round.to].public_key(), datagram(i, size_of(i)));
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        sender.write(burst);
        for (std::uint32_t i = seq; i < seq + round.count; ++i) {
            auto f = receivers[round.to]->frame();
            ASSERT_TRUE(f) << "the relay's stream ended at datagram " << i;
            ASSERT_EQ(f->first, rp::FrameKind::receive);
            ASSERT_GE(f->second.size(), rp::k_id_size);
            EXPECT_TRUE(std::equal(sender_key.public_key().begin(), sender_key.public_key().end(), f->second.begin()));
            const std::vector<std::uint8_t> payload(f->second.begin() + rp::k_id_size, f->second.end());
            ASSERT_EQ(payload, datagram(i, size_of(i))) << "datagram " << i;
        }
        seq += round.count;
        // Until the relay has written everything out and nothing more follows.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(receivers[0]->quiet());
        EXPECT_TRUE(receivers[1]->quiet());
    }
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
    // The relay's log line can reach us after the echo did.
    EXPECT_TRUE(second.process->wait_for_count(admitted(a_key), 1, k_wait));
    EXPECT_EQ(second.process->count(admitted(a_key)), 1u);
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
    EXPECT_EQ(home.process->count(admitted(a_key)), 1u);
    EXPECT_EQ(second.process->count(admitted(a_key)), 1u);

    auto c_key = p2p::SecretKey::generate();
    auto c = bind(c_key, {home.url, second.url}, accepting_options());
    EXPECT_TRUE(second.process->wait_for_count(admitted(c_key), 1, k_wait));
    EXPECT_TRUE(home.process->wait_for_count(admitted(c_key), 1, k_wait));
}

TEST(RelayDatagrams, RepliesFollowTheRelayThePeersLatestProvenDatagramCameBy) {
    // One peer reaches us through two relays in turn, and another peer's datagrams come
    // in between on the same link: each reply to the first goes through the relay its
    // latest proven datagram came by (whatever its address prefers), and nowhere else. A
    // datagram that nothing above the layer proved (a relay's word for its sender) moves
    // nothing.
    auto first = Relay::start({"--allow-all"});
    auto second = Relay::start({"--allow-all"});
    auto a_key = p2p::SecretKey::generate();
    auto b_key = p2p::SecretKey::generate();
    auto c_key = p2p::SecretKey::generate();
    auto a = bind(a_key, {first.url, second.url}, accepting_options());
    ASSERT_TRUE(first.process->wait_for_count(admitted(a_key), 1, k_wait));
    ASSERT_TRUE(second.process->wait_for_count(admitted(a_key), 1, k_wait));
    RawClient b_first(first.port);
    RawClient b_second(second.port);
    RawClient c_first(first.port);
    ASSERT_TRUE(b_first.admit(b_key, "127.0.0.1:" + std::to_string(first.port)));
    ASSERT_TRUE(b_second.admit(b_key, "127.0.0.1:" + std::to_string(second.port)));
    ASSERT_TRUE(c_first.admit(c_key, "127.0.0.1:" + std::to_string(first.port)));
    const std::array<RawClient*, 2> b{&b_first, &b_second};
    const std::array<std::string, 2> urls{first.url, second.url};
    const auto to_b = address(b_key, {second.url, first.url});
    p2p::Datagrams::RouteNote b_note, c_note;

    struct Step {
        bool from_b;      // else from c, through the first relay
        std::size_t via;  // b's relay: 0 the first, 1 the second
        std::uint32_t count;
        bool proven;      // what the connection above does once it has taken them
    };
    const Step steps[] = {{true, 1, 3, true}, {true, 0, 1, true},  {false, 0, 2, true}, {true, 1, 2, false},
                          {true, 1, 2, true}, {false, 0, 1, true}, {true, 0, 3, false}, {true, 0, 3, true}};
    // Before anything is proven, replies take the address's first relay.
    std::size_t latest_b = 1;
    std::uint32_t seq = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE("step from datagram " + std::to_string(seq));
        RawClient& sender = step.from_b ? *b[step.via] : c_first;
        const auto& key = step.from_b ? b_key : c_key;
        for (std::uint32_t i = 0; i < step.count; ++i) {
            sender.write(rp::encode_addressed(rp::FrameKind::send, a_key.public_key(), datagram(seq + i, 100)));
        }
        for (std::uint32_t i = 0; i < step.count; ++i) {
            auto got = receive_within(*a);
            ASSERT_TRUE(got) << "datagram " << seq + i;
            EXPECT_EQ(got->source, key.public_key());
            EXPECT_EQ(got->relay->href(), url::Url::parse(step.from_b ? urls[step.via] : first.url)->href());
            EXPECT_EQ(got->payload, datagram(seq + i, 100));
            if (step.proven) a->confirm_route(got->source, got->relay, step.from_b ? b_note : c_note);
        }
        if (step.from_b && step.proven) latest_b = step.via;
        seq += step.count;

        ASSERT_TRUE(a->send(to_b, datagram(seq, 60)));
        auto reply = b[latest_b]->frame();
        ASSERT_TRUE(reply) << "no reply through " << urls[latest_b];
        ASSERT_EQ(reply->first, rp::FrameKind::receive);
        ASSERT_EQ(reply->second.size(), rp::k_id_size + 60);
        EXPECT_TRUE(std::equal(a_key.public_key().begin(), a_key.public_key().end(), reply->second.begin()));
        EXPECT_EQ(std::vector<std::uint8_t>(reply->second.begin() + rp::k_id_size, reply->second.end()), datagram(seq, 60));
        ++seq;
        std::this_thread::sleep_for(30ms);
        EXPECT_TRUE(b[1 - latest_b]->quiet()) << "a reply also went through " << urls[1 - latest_b];
    }
    EXPECT_EQ(a->route_count(), 2u);
}

// How long a wait for a route took.
std::chrono::milliseconds timed_wait_route(p2p::Datagrams& layer, const p2p::PeerAddress& to,
                                           std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    core::runtime::block_on(layer.wait_route(to, limit));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(RelayDatagrams, AWaitForARouteEndsOnceThePeersRelayAdmitsUsSoTheFirstDatagramArrives) {
    auto home = Relay::start({"--allow-all"});
    auto second = Relay::start({"--allow-all"});
    auto b_key = p2p::SecretKey::generate();
    auto b = start_peer(b_key, {home.url});
    auto c_key = p2p::SecretKey::generate();
    auto c = start_peer(c_key, {second.url});

    // Straight after the bind nothing has admitted this endpoint yet, and a datagram sent
    // now would be dropped. After the wait, one datagram is enough, each way.
    auto a_key = p2p::SecretKey::generate();
    auto a = bind(a_key, {home.url, second.url});
    EXPECT_LT(timed_wait_route(*a, address(b_key, {home.url}), k_wait), k_wait);
    EXPECT_TRUE(a->is_online());
    ASSERT_TRUE(a->send(address(b_key, {home.url}), datagram(11)));
    auto echo = receive_within(*a, 5s);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->source, b_key.public_key());
    EXPECT_EQ(echo->payload, datagram(11));

    // A relay beyond the home one is connected by the wait itself.
    EXPECT_EQ(second.process->count(id_field(a_key)), 0u);
    EXPECT_LT(timed_wait_route(*a, address(c_key, {second.url}), k_wait), k_wait);
    EXPECT_TRUE(second.process->wait_for_count(admitted(a_key), 1, k_wait));
    ASSERT_TRUE(a->send(address(c_key, {second.url}), datagram(12)));
    echo = receive_within(*a, 5s);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->source, c_key.public_key());
    EXPECT_EQ(echo->relay->href(), second.parsed().href());
}

TEST(RelayDatagrams, AWaitForARouteThatCanNeverBeEndsWithoutWaitingOutItsLimit) {
    // A relay that refuses us (the wait ends with the first refusal), a peer with no relay,
    // and a closed layer. The limit is far longer than any of these may take.
    constexpr auto k_limit = 60s;
    test_support::TempDir dir;
    auto other = p2p::SecretKey::generate();
    auto refusing = Relay::start({"--allow", allow_file(dir, {&other})});
    auto a = bind(p2p::SecretKey::generate(), {refusing.url});
    EXPECT_LT(timed_wait_route(*a, address(other, {refusing.url}), k_limit), k_limit / 4);
    auto refused = a->send(address(other, {refusing.url}), datagram(1, 4));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), p2p::Error::Kind::not_admitted);

    EXPECT_LT(timed_wait_route(*a, address(other, {}), k_limit), k_limit / 4);
    a->close();
    EXPECT_LT(timed_wait_route(*a, address(other, {refusing.url}), k_limit), k_limit / 4);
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

namespace {

// Resident memory of a process, in KiB.
std::size_t rss_kib(pid_t pid) { return test_support::resident_bytes(pid) / 1024; }

// Under AddressSanitizer, the children started after this call keep no freed blocks.
void children_keep_no_freed_blocks() {
    if (const auto options = test_support::asan_options_without_quarantine(); !options.empty())
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// `bytes` worth of ping frames, back to back.
std::vector<std::uint8_t> pings(std::size_t bytes) {
    const auto one = rp::encode(rp::FrameKind::ping, std::vector<std::uint8_t>(rp::k_ping_size, 7));
    std::vector<std::uint8_t> out;
    while (out.size() + one.size() <= bytes) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// Writes pings on `fd` for `duration` (at most `limit` bytes, never waiting past the
// end) and gives the bytes written.
std::size_t flood(int fd, std::chrono::milliseconds duration, std::size_t limit = std::size_t{256} << 20) {
    const auto chunk = pings(64 * 1024);
    const auto end = std::chrono::steady_clock::now() + duration;
    std::size_t sent = 0, at = 0;
    while (sent < limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        const ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
        at = (at + static_cast<std::size_t>(n)) % chunk.size();
    }
    return sent;
}

using p2p_test::listen_loopback;

// A plain byte forwarder on loopback to the relay at `to`: what any relay URL that a
// pairing string names may be.
class Forwarder {
public:
    explicit Forwarder(std::uint16_t to) : m_to(to), m_listen(listen_loopback(m_port)) {
        m_thread = std::thread([this] { run(); });
    }
    ~Forwarder() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    void run() {
        std::vector<std::pair<int, int>> pairs;
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const auto& [a, b] : pairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int in = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(m_to);
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                pairs.emplace_back(in, out);
            }
            // A pair accepted in this turn was not polled yet: it has no entry in `fds`.
            const std::size_t polled = (fds.size() - 1) / 2;
            std::vector<std::pair<int, int>> alive;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if (i >= polled) {
                    alive.push_back(pairs[i]);
                    continue;
                }
                bool open = true;
                for (int side = 0; side < 2 && open; ++side) {
                    if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const int from = side == 0 ? pairs[i].first : pairs[i].second;
                    const int to = side == 0 ? pairs[i].second : pairs[i].first;
                    std::array<char, 16384> buf;
                    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
                    open = n > 0 && ::send(to, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                }
                if (open) {
                    alive.push_back(pairs[i]);
                } else {
                    ::close(pairs[i].first);
                    ::close(pairs[i].second);
                }
            }
            pairs = std::move(alive);
        }
        for (const auto& [a, b] : pairs) {
            ::close(a);
            ::close(b);
        }
    }

    std::uint16_t m_to;
    std::uint16_t m_port = 0;
    int m_listen;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A victim's login, passed on by a forwarder, is refused by a relay that knows its own
// name: given with --name, or its loopback address when it listens on loopback alone (a
// Host header is never taken for it). The victim's own session stays.
TEST(RelayAdmission, ALoginPassedOnByAForwarderGetsBadSignature) {
    const std::vector<std::vector<std::string>> relays = {{"--allow-all", "--name", "relay.example.com:443"},
                                                          {"--allow-all"}};
    for (const auto& args : relays) {
        SCOPED_TRACE(args.size() > 1 ? "with --name" : "on loopback without --name");
        auto relay = Relay::start(args);
        auto victim = p2p::SecretKey::generate();
        std::shared_ptr<p2p::RelayDatagrams> own;
        if (args.size() == 1) {
            own = bind(victim, {relay.url});
            ASSERT_TRUE(eventually([&] { return own->is_online(); }));
        }
        Forwarder forwarder(relay.port);
        auto passed = bind(victim, {forwarder.url()});
        auto error = first_error(*passed, address(victim, {forwarder.url()}));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text(), "relay " + forwarder.url() + " did not admit this device: bad signature");
        EXPECT_TRUE(relay.process->wait_for("reason=\"bad signature\"", k_wait)) << relay.process->output();
        EXPECT_EQ(relay.process->count(admitted(victim)), own ? 1u : 0u);
        if (own) {
            EXPECT_TRUE(own->is_online());
        }
    }
}

// Connections that say nothing: one source gets a few waiting at once (the rest are closed
// at once, logged once), the pool keeps room for a source it has not seen, and each is
// closed when its request head does not come in time.
TEST(RelayAdmission, SilentConnectionsFromOneSourceLockNobodyOut) {
    auto relay = Relay::start({"--allow-all"});
    const std::string name = "127.0.0.1:" + std::to_string(relay.port);
    constexpr std::size_t k_per_source = 8;  // the relay's default
    const auto opened = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 300; ++i) {
        silent.push_back(std::make_unique<RawClient>(relay.port));
        ASSERT_TRUE(silent.back()->connected());
    }
    const std::string refused = "too many connections from one source waiting for admission; refusing more";
    ASSERT_TRUE(relay.process->wait_for_count(refused, 1, k_wait)) << relay.process->output();
    for (std::size_t i : {k_per_source, std::size_t{100}, std::size_t{299}}) EXPECT_TRUE(silent[i]->ends()) << i;
    for (std::size_t i = 0; i < k_per_source; ++i) EXPECT_TRUE(silent[i]->quiet()) << i;

    // Other sources fill the rest of the pool of 256, each up to its limit, each in a /24
    // of its own (the relay groups IPv4 sources by /24 when one has to give way).
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int host = 10; host < 41; ++host) {
        for (std::size_t i = 0; i < k_per_source; ++i) {
            crowd.push_back(std::make_unique<RawClient>(relay.port, "127.0.0.1", 0, fmt::format("127.0.{}.1", host)));
            ASSERT_TRUE(crowd.back()->connected());
        }
    }
    // Still a new source logs in: a crowded source gives up its oldest connection.
    RawClient other(relay.port, "127.0.0.1", 0, "127.0.200.2");
    EXPECT_TRUE(other.admit(p2p::SecretKey::generate(), name));
    EXPECT_TRUE(relay.process->wait_for("closing the oldest of this source", k_wait)) << relay.process->output();
    EXPECT_EQ(relay.process->count(refused), 1u) << relay.process->output();

    // No request head within the relay's 5 seconds: closed, long before an auth deadline.
    EXPECT_TRUE(silent[1]->ends());
    EXPECT_LT(std::chrono::steady_clock::now() - opened, 9s);
}

// The loopback address of the `host`th crowd source, each in a /24 of its own from
// 127.1.0.0/24 on: another source, and another group, each to the relay.
std::string crowd_address(int host) { return fmt::format("127.{}.{}.1", 1 + host / 256, host % 256); }

// Silent connections, `per_source` from each of `sources` crowd addresses.
std::vector<std::unique_ptr<RawClient>> silent_crowd(std::uint16_t port, int sources, int per_source) {
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int host = 0; host < sources; ++host) {
        for (int i = 0; i < per_source; ++i) {
            crowd.push_back(std::make_unique<RawClient>(port, "127.0.0.1", 0, crowd_address(host)));
        }
    }
    return crowd;
}

// A pool filled by many hosts holding a few places each, or by one host per place, still
// takes an honest newcomer from another source: the busiest group gives up its oldest.
TEST(RelayAdmission, AFullPoolOfSilentSourcesStillTakesANewcomer) {
    struct Case {
        int sources;
        int per_source;
    };
    for (const auto& c : {Case{256, 1}, Case{32, 8}}) {
        SCOPED_TRACE(fmt::format("{} sources holding {}", c.sources, c.per_source));
        auto relay = Relay::start({"--allow-all"});
        const std::string name = "127.0.0.1:" + std::to_string(relay.port);
        auto crowd = silent_crowd(relay.port, c.sources, c.per_source);
        for (const auto& client : crowd) ASSERT_TRUE(client->connected());
        // The relay accepts in order, so each newcomer finds the pool full.
        for (int attempt = 0; attempt < 3; ++attempt) {
            RawClient honest(relay.port, "127.0.0.1", 0, fmt::format("127.0.0.{}", 2 + attempt));
            EXPECT_TRUE(honest.admit(p2p::SecretKey::generate(), name)) << attempt;
        }
        EXPECT_TRUE(relay.process->wait_for("closing the oldest of this source", k_wait)) << relay.process->output();
        EXPECT_EQ(relay.process->count("too many connections waiting for admission; refusing more"), 0u)
            << relay.process->output();
    }
}

// 256 sources that keep the pool full for 30 seconds, each reopening its connection as
// soon as the relay closes it (its request head limit, or a newcomer taking its place):
// an honest client from another source logs in every time it tries.
TEST(RelayAdmission, SourcesThatReopenWhatIsClosedLockNobodyOut) {
    auto relay = Relay::start({"--allow-all"});
    const std::string name = "127.0.0.1:" + std::to_string(relay.port);
    constexpr int k_sources = 256;
    auto crowd = silent_crowd(relay.port, k_sources, 1);
    std::atomic<bool> done{false};
    std::atomic<int> reopened{0};
    std::thread refresher([&] {
        while (!done) {
            for (int i = 0; i < k_sources; ++i) {
                auto& client = crowd[static_cast<std::size_t>(i)];
                if (!client->connected() || client->closed()) {
                    client = std::make_unique<RawClient>(relay.port, "127.0.0.1", 0, crowd_address(i));
                    ++reopened;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto until = std::chrono::steady_clock::now() + 30s;
    int logins = 0;
    int refused = 0;
    while (std::chrono::steady_clock::now() < until) {
        RawClient honest(relay.port, "127.0.0.1", 0, "127.0.0.2");
        if (honest.connected() && honest.admit(p2p::SecretKey::generate(), name)) {
            ++logins;
        } else {
            ++refused;
        }
        std::this_thread::sleep_for(500ms);
    }
    done = true;
    refresher.join();
    EXPECT_EQ(refused, 0) << relay.process->output();
    EXPECT_GT(logins, 0);
    // The crowd was really there: the relay closed their connections and they came back.
    EXPECT_GT(reopened.load(), k_sources);
}

// A client that pings for 3 seconds (at most 256 MiB) and never reads its socket: the
// relay answers with at most one pong waiting, stays under 32 MiB more than it started
// with, and others' datagrams keep flowing meanwhile.
TEST(RelayDatagrams, APingFloodThatIsNeverReadKeepsTheRelaySmallAndOthersFlowing) {
    children_keep_no_freed_blocks();
    EchoSetup s;
    ASSERT_TRUE(s.online());
    ASSERT_TRUE(echo_arrives(*s.a, s.echo()));
    RawClient flooder(s.relay.port);
    ASSERT_TRUE(flooder.admit(p2p::SecretKey::generate(), "127.0.0.1:" + std::to_string(s.relay.port)));
    const auto before = rss_kib(s.relay.process->pid());

    std::atomic<bool> done{false};
    std::size_t sent = 0;
    std::thread pinger([&] {
        sent = flood(flooder.fd(), 3s);
        done = true;
    });
    int rounds = 0;
    while (!done) {
        exchange(*s.a, s.echo(), 1, 20);
        ++rounds;
    }
    pinger.join();
    const auto after = rss_kib(s.relay.process->pid());
    RecordProperty("pings_sent_bytes", std::to_string(sent));
    RecordProperty("relay_rss_before_kib", std::to_string(before));
    RecordProperty("relay_rss_after_kib", std::to_string(after));
    EXPECT_GT(sent, 16u << 20) << "the flood did not get going";
    EXPECT_LT(after, before + 32 * 1024) << sent << " bytes of pings took the relay from " << before << " KiB";
    EXPECT_GE(rounds, 2);
}

// The same against the client: a relay that admits it, then pushes pings and never reads.
// The client's pongs stay within its send buffer (2 MiB).
TEST(RelayDatagrams, ARelayThatPushesPingsAndNeverReadsKeepsTheClientSmall) {
    std::uint16_t port = 0;
    const int listener = listen_loopback(port);
    std::atomic<bool> admitted{false};
    std::size_t sent = 0;
    std::thread relay([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        const std::string ok = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", rp::k_upgrade_token);
        ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
        const auto challenge = rp::encode(rp::FrameKind::challenge, std::vector<std::uint8_t>(32, 1));
        ::send(fd, challenge.data(), challenge.size(), MSG_NOSIGNAL);
        std::array<std::uint8_t, 5 + 96> auth;
        std::size_t have = 0;
        while (have < auth.size()) {
            const ssize_t n = ::recv(fd, auth.data() + have, auth.size() - have, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        const auto yes = rp::encode(rp::FrameKind::admitted, {});
        ::send(fd, yes.data(), yes.size(), MSG_NOSIGNAL);
        admitted = true;
        sent = flood(fd, 3s);
        ::close(fd);
    });
    const auto before = test_support::held_bytes() / 1024;
    auto a = bind(p2p::SecretKey::generate(), {"http://127.0.0.1:" + std::to_string(port)});
    relay.join();
    const auto after = test_support::held_bytes() / 1024;
    ::close(listener);
    RecordProperty("pings_sent_bytes", std::to_string(sent));
    RecordProperty("client_rss_before_kib", std::to_string(before));
    RecordProperty("client_rss_after_kib", std::to_string(after));
    EXPECT_TRUE(admitted);
    EXPECT_GT(sent, 16u << 20) << "the flood did not get going";
    EXPECT_LT(after, before + 32 * 1024) << sent << " bytes of pings took this process from " << before << " KiB";
}

} // namespace
