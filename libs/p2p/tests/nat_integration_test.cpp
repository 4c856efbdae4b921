// Direct paths through NAT, in network namespaces this test makes and removes: two
// endpoints (`p2p_test_peer`) each on a private network of its own behind a router that
// masquerades with nftables, and a `kestrafin-relay` on the public network between the
// routers:
//
//   host-a 10.1.0.2 -- 10.1.0.1 router-a 100.64.1.2 -- 100.64.1.1 public (relay, counters)
//   host-b 10.2.0.2 -- 10.2.0.1 router-b 100.64.2.2 -- 100.64.2.1 public
//
// The public namespace counts the bytes it forwards between the routers (only a direct path
// crosses there) and the bytes sent to the relay, so each test proves which path carried
// the data. The routers drop whatever reaches them from the public side that belongs to no
// mapping, before it can leave a connection entry of its own (as home routers do).
//
// Needs root, `ip netns`, veth and nftables; otherwise each test is skipped, saying why.
#include <test_support/process.hpp>

#include "p2p/secret_key.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::Process;
constexpr auto k_wait = 20s;
constexpr std::string_view k_alpn = "kestrafin-test/1";
constexpr std::string_view k_prefix = "kf-nat-";
constexpr std::string_view k_relay_address = "100.64.1.1";
// A fixed port in the test's own namespace: a relay beyond loopback is told the name
// (host:port) its clients dial.
constexpr std::uint16_t k_relay_port = 3340;
constexpr std::uint16_t k_remapped_port = 20000;  // below the ephemeral ports a socket gets

// How a router maps its inside addresses to its public one.
enum class Nat {
    endpoint_independent,  // plain masquerade: one mapping per socket, its port kept
    symmetric,             // fully-random: a new random port for every destination
};

std::optional<std::string> find_tool(std::string_view name) {
    std::vector<std::string> dirs = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            dirs.insert(dirs.begin(), std::string(rest.substr(0, colon)));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    for (const auto& d : dirs) {
        const auto p = std::filesystem::path(d) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}

struct Ran {
    bool ok = false;
    std::string text;  // the command and what it said
};

Ran run(std::vector<std::string> argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    try {
        auto p = Process::start(std::move(argv));
        const auto status = p->wait(k_wait);
        return {status == 0, fmt::format("`{}` ended with {}: {}", line, status ? std::to_string(*status) : "no exit",
                                         p->output())};
    } catch (const std::exception& e) {
        return {false, fmt::format("`{}` did not start: {}", line, e.what())};
    }
}

// Namespaces a killed run left behind: named after a process that is gone.
void remove_stale(const std::string& ip) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(k_prefix)) continue;
        const auto digits = std::string_view(name).substr(k_prefix.size());
        int pid = 0;
        auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (err != std::errc{} || pid <= 0) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        (void)run({ip, "netns", "del", name});
    }
}

// The five namespaces, wired and configured; all of them are removed when it goes.
class Lab {
public:
    explicit Lab(Nat nat) {
        if (::geteuid() != 0) {
            m_skip = "creating network namespaces needs root";
            return;
        }
        auto ip = find_tool("ip");
        auto nft = find_tool("nft");
        if (!ip) {
            m_skip = "no `ip` (iproute2) on this machine";
            return;
        }
        if (!nft) {
            m_skip = "no `nft` (nftables) on this machine";
            return;
        }
        m_ip = *ip;
        m_nft = *nft;
        m_conntrack = find_tool("conntrack");
        remove_stale(m_ip);
        static int serial = 0;
        m_prefix = fmt::format("{}{}-{}-", k_prefix, ::getpid(), serial++);
        if (auto why = build(nat)) m_skip = *why;
    }
    ~Lab() {
        for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
            auto r = run({m_ip, "netns", "del", *it});
            if (!r.ok) ADD_FAILURE() << "namespace not removed: " << r.text;
        }
    }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Why the test cannot run here; empty when it can.
    const std::string& skip() const { return m_skip; }
    bool has_conntrack() const { return m_conntrack.has_value(); }

    std::string ns(std::string_view role) const { return m_prefix + std::string(role); }

    // Starts `argv` inside the namespace of `role`.
    std::unique_ptr<Process> start(std::string_view role, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {m_ip, "netns", "exec", ns(role)});
        return Process::start(std::move(argv), {"NO_COLOR=1"});
    }

    Ran in(std::string_view role, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {m_ip, "netns", "exec", ns(role)});
        return run(std::move(argv));
    }

    Ran nft(std::string_view role, const std::string& rules) const {
        const auto file = std::filesystem::temp_directory_path() / fmt::format("{}{}.nft", m_prefix, m_nft_files++);
        {
            std::ofstream out(file);
            out << rules;
        }
        auto r = in(role, {m_nft, "-f", file.string()});
        std::filesystem::remove(file);
        return r;
    }

    // The bytes a counter of the public namespace has seen.
    std::uint64_t counted(std::string_view counter) const {
        auto r = in("public", {m_nft, "list", "counter", "inet", "lab", std::string(counter)});
        EXPECT_TRUE(r.ok) << r.text;
        const auto at = r.text.find("bytes ");
        if (at == std::string::npos) return 0;
        std::uint64_t n = 0;
        std::from_chars(r.text.data() + at + 6, r.text.data() + r.text.size(), n);
        return n;
    }

    // Router A maps the inside socket anew: UDP leaves from one fixed port from now on and
    // every UDP mapping it held is forgotten (TCP, the relay's link, is untouched).
    Ran remap_router_a() const {
        auto r = nft("router-a", fmt::format("flush chain ip nat post\n"
                                             "add rule ip nat post oifname \"wan\" meta l4proto udp masquerade to :{}\n"
                                             "add rule ip nat post oifname \"wan\" masquerade\n",
                                             k_remapped_port));
        if (!r.ok) return r;
        auto flushed = in("router-a", {*m_conntrack, "-D", "-p", "udp"});
        // conntrack says 1 when nothing matched; what it deleted is on its output.
        if (flushed.text.find("flow entries have been deleted") == std::string::npos) flushed.ok = false;
        return flushed;
    }

private:
    std::optional<std::string> build(Nat nat) {
        for (const auto* role : {"public", "router-a", "router-b", "host-a", "host-b"}) {
            auto r = run({m_ip, "netns", "add", ns(role)});
            if (!r.ok) return "network namespaces are not usable here: " + r.text;
            m_created.push_back(ns(role));
        }
        const auto masquerade = nat == Nat::symmetric ? "masquerade fully-random" : "masquerade";
        std::vector<std::vector<std::string>> steps;
        auto ipn = [&](std::string_view role, std::string args) {
            std::vector<std::string> argv = {m_ip, "-n", ns(role)};
            for (std::size_t at = 0; at < args.size();) {
                const auto space = args.find(' ', at);
                argv.push_back(args.substr(at, space - at));
                at = space == std::string::npos ? args.size() : space + 1;
            }
            steps.push_back(std::move(argv));
        };
        for (const auto* role : {"public", "router-a", "router-b", "host-a", "host-b"}) ipn(role, "link set lo up");
        for (const char side : {'a', 'b'}) {
            const int n = side == 'a' ? 1 : 2;
            const auto router = fmt::format("router-{}", side);
            const auto host = fmt::format("host-{}", side);
            const auto pub = fmt::format("vl{}", side);
            ipn("public", fmt::format("link add {} type veth peer name wan netns {}", pub, ns(router)));
            ipn(router, fmt::format("link add lan type veth peer name eth0 netns {}", ns(host)));
            ipn("public", fmt::format("addr add 100.64.{}.1/24 dev {}", n, pub));
            ipn("public", fmt::format("link set {} up", pub));
            ipn(router, fmt::format("addr add 100.64.{}.2/24 dev wan", n));
            ipn(router, "link set wan up");
            ipn(router, fmt::format("addr add 10.{}.0.1/24 dev lan", n));
            ipn(router, "link set lan up");
            ipn(router, fmt::format("route add default via 100.64.{}.1", n));
            ipn(host, fmt::format("addr add 10.{}.0.2/24 dev eth0", n));
            ipn(host, "link set eth0 up");
            ipn(host, fmt::format("route add default via 10.{}.0.1", n));
        }
        for (const auto& argv : steps) {
            auto r = run(argv);
            if (!r.ok) return "the namespaces' network could not be made: " + r.text;
        }
        for (const auto* role : {"public", "router-a", "router-b"}) {
            auto r = in(role, {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
            if (!r.ok) return "forwarding could not be turned on: " + r.text;
        }
        for (const auto* role : {"router-a", "router-b"}) {
            auto r = nft(role, fmt::format("table ip nat {{\n"
                                           "  chain post {{\n"
                                           "    type nat hook postrouting priority srcnat;\n"
                                           "    oifname \"wan\" {}\n"
                                           "  }}\n"
                                           "}}\n"
                                           "table ip filter {{\n"
                                           "  chain input {{\n"
                                           "    type filter hook input priority filter;\n"
                                           "    iifname \"wan\" drop\n"
                                           "  }}\n"
                                           "}}\n",
                                           masquerade));
            if (!r.ok) return "nftables is not usable here: " + r.text;
        }
        auto r = nft("public", "table inet lab {\n"
                               "  counter between_routers {\n"
                               "  }\n"
                               "  counter to_relay {\n"
                               "  }\n"
                               "  chain forward {\n"
                               "    type filter hook forward priority filter;\n"
                               "    counter name \"between_routers\"\n"
                               "  }\n"
                               "  chain input {\n"
                               "    type filter hook input priority filter;\n"
                               "    counter name \"to_relay\"\n"
                               "  }\n"
                               "}\n");
        if (!r.ok) return "nftables is not usable here: " + r.text;
        return std::nullopt;
    }

    std::string m_skip;
    std::string m_ip, m_nft;
    std::optional<std::string> m_conntrack;
    std::string m_prefix;
    std::vector<std::string> m_created;
    mutable int m_nft_files = 0;
};

// The relay on the public network, the accepting peer behind router B and, on request, the
// dialling one behind router A.
struct Peers {
    const Lab& lab;
    std::unique_ptr<Process> relay;
    std::string url;
    p2p::SecretKey server_key = p2p::SecretKey::generate();
    std::unique_ptr<Process> server;

    explicit Peers(const Lab& l) : lab(l) {
        const auto name = fmt::format("{}:{}", k_relay_address, k_relay_port);
        relay = lab.start("public", {KF_RELAY_EXE, "--listen", name, "--name", name, "--allow-all"});
        auto first = relay->next_line(k_wait);
        if (!first || !first->starts_with("listening ")) {
            ADD_FAILURE() << "relay did not start: " << relay->output();
            return;
        }
        url = fmt::format("http://{}", first->substr(std::string_view("listening ").size()));
        server = lab.start("host-b", {KF_PEER_EXE, "--key", server_key.secret_text(), "--relay", url, "--quic",
                                      std::string(k_alpn), "--fast-paths", "1"});
        if (!server->wait_for("online", k_wait)) {
            ADD_FAILURE() << "server not online: " << server->output();
            server.reset();
        }
    }

    std::unique_ptr<Process> dial(std::vector<std::string> extra) const {
        std::vector<std::string> argv = {KF_PEER_EXE, "--key", p2p::SecretKey::generate().secret_text(),
                                         "--relay", url, "--quic", std::string(k_alpn), "--fast-paths", "1",
                                         "--connect", server_key.id_text()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto p = lab.start("host-a", argv);
        EXPECT_TRUE(p->wait_for("connected", k_wait)) << p->output();
        return p;
    }
};

constexpr std::uint64_t k_echo = 8 << 20;

TEST(Nat, BehindEndpointIndependentMappingsTheEndsGoDirectByHolePunching) {
    Lab lab(Nat::endpoint_independent);
    if (!lab.skip().empty()) GTEST_SKIP() << lab.skip();
    Peers s(lab);
    ASSERT_TRUE(s.server);
    const auto start = std::chrono::steady_clock::now();
    auto client = s.dial({"--echo-bytes", std::to_string(k_echo), "--echo-when-direct", "1"});
    // Each end reaches the other's public side: router A's address, router B's address.
    ASSERT_TRUE(client->wait_for("path direct 100.64.2.2:", 10s)) << client->output();
    RecordProperty("direct_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - start)
                                                           .count()));
    EXPECT_TRUE(s.server->wait_for("path direct 100.64.1.2:", 10s)) << s.server->output();
    ASSERT_TRUE(client->wait_for(fmt::format("echo ok {}", k_echo), k_wait)) << client->output();
    // Both ways of the echo crossed between the routers; the relay saw little besides the
    // handshake and its checks.
    const auto between = lab.counted("between_routers");
    const auto relayed = lab.counted("to_relay");
    EXPECT_GE(between, 2 * k_echo);
    EXPECT_LT(relayed, k_echo / 8);
}

TEST(Nat, BehindSymmetricMappingsTheConnectionStaysOnTheRelayAndWorks) {
    Lab lab(Nat::symmetric);
    if (!lab.skip().empty()) GTEST_SKIP() << lab.skip();
    Peers s(lab);
    ASSERT_TRUE(s.server);
    const auto start = std::chrono::steady_clock::now();
    auto client = s.dial({"--echo-bytes", std::to_string(k_echo)});
    ASSERT_TRUE(client->wait_for(fmt::format("echo ok {}", k_echo), k_wait))
        << client->output() << "\nthe accepting side:\n"
        << s.server->output() << "\nthe relay:\n"
        << s.relay->output();
    // Longer than a round of hole punching takes where it works.
    std::this_thread::sleep_until(start + 2500ms);
    EXPECT_EQ(client->count("path direct"), 0u) << client->output();
    EXPECT_EQ(s.server->count("path direct"), 0u) << s.server->output();
    // Probes crossed between the routers and got nowhere; the data went through the relay.
    const auto between = lab.counted("between_routers");
    const auto relayed = lab.counted("to_relay");
    EXPECT_GT(between, 0u);
    EXPECT_LT(between, k_echo / 8);
    EXPECT_GE(relayed, 2 * k_echo);
}

TEST(Nat, ANewMappingOfTheNatIsFoundAgainWithoutANetworkChange) {
    Lab lab(Nat::endpoint_independent);
    if (!lab.skip().empty()) GTEST_SKIP() << lab.skip();
    if (!lab.has_conntrack()) GTEST_SKIP() << "no `conntrack` (conntrack-tools) to make the router forget its mappings";
    Peers s(lab);
    ASSERT_TRUE(s.server);
    // An echo paced to span the new mapping: it arrives whole over direct, relay, direct.
    auto client = s.dial({"--echo-bytes", std::to_string(2 * k_echo), "--echo-rate", std::to_string(4 << 20),
                          "--echo-when-direct", "1"});
    ASSERT_TRUE(client->wait_for("path direct 100.64.2.2:", 10s)) << client->output();
    ASSERT_TRUE(s.server->wait_for("path direct 100.64.1.2:", 10s)) << s.server->output();
    auto remapped = lab.remap_router_a();
    ASSERT_TRUE(remapped.ok) << remapped.text;
    // The old mapping is dead: both ends give it up, then find the new one through what
    // the relay now sees of host A.
    ASSERT_TRUE(client->wait_for("path relay", 10s)) << client->output();
    EXPECT_TRUE(client->wait_for("path direct 100.64.2.2:", 10s)) << client->output();
    EXPECT_TRUE(s.server->wait_for(fmt::format("path direct 100.64.1.2:{}", k_remapped_port), 10s))
        << s.server->output();
    // The echo may have ended before the path was direct again (its line counts wherever
    // it came).
    EXPECT_TRUE(client->wait_for_count(fmt::format("echo ok {}", 2 * k_echo), 1, 30s)) << client->output();
    EXPECT_EQ(client->count("echo failed"), 0u) << client->output();
}

} // namespace
