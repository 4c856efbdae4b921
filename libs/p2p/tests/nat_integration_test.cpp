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
// A lab may give router B's link to the public network delay, jitter and loss, both ways:
// the link runs through a sixth namespace, "wire", where a bridge joins router B's end to
// tap A and another joins the public end to tap B, and a `vde_switch` (a hub on tap A) and
// a `wirefilter` (between the switch and tap B) carry every frame between the two. Every
// path between the hosts (direct, through the relay, plain TCP) crosses that link once
// each way:
//
//   router-b wan -- rtr [br-host] A == vde_switch == wirefilter == B [br-net] pub -- vlb public
//
// Each lab with such a link measures it before anything else (check_link) and fails with
// the figures when it is not what was asked. A seventh namespace, "crowd", joins the
// public network beside the routers (no NAT) where a case needs a host with many
// addresses of its own (add_crowd).
//
// Needs root, `ip netns`, veth and nftables (and for a link with delay tun/tap devices,
// vde-switch and vde-wirefilter); otherwise each test is skipped, saying why.
#include <test_support/process.hpp>

#include "p2p/secret_key.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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
// Host B's plain TCP echoes, one per congestion control (the first port and the ones after
// it), and its UDP reflector for the link's own check, all forwarded by router B.
constexpr std::uint16_t k_tcp_port = 5201;
constexpr std::uint16_t k_probe_port = 5300;

// What router B's link does to every packet, each way.
struct Link {
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds jitter{0};  // the delay varies by up to this either side
    unsigned loss_percent = 0;
    std::uint64_t rate = 0;  // bytes a second each way, 0: whatever the filter keeps up with
};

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

// Ends the lab's own programs left in a namespace (the link's switch and filter) by their ids.
void end_programs_in(const std::string& ip, const std::string& ns) {
    auto pids = run({ip, "netns", "pids", ns});
    const std::string_view said = pids.text;
    std::string_view rest = said.substr(std::min(said.find(": ") + 2, said.size()));
    while (!rest.empty()) {
        int pid = 0;
        auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (err == std::errc{} && pid > 0) ::kill(pid, SIGKILL);
        const auto next = rest.find('\n');
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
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
        end_programs_in(ip, name);
        (void)run({ip, "netns", "del", name});
    }
}

// The five namespaces, wired and configured; all of them are removed when it goes.
class Lab {
public:
    explicit Lab(Nat nat, std::optional<Link> link = std::nullopt) {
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
        if (link) {
            for (const auto* tool : {"vde_switch", "wirefilter", "setsid"}) {
                if (!find_tool(tool)) {
                    m_skip = fmt::format("no `{}` (vde-switch, vde-wirefilter) for a link with delay and loss", tool);
                    return;
                }
            }
            if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
                m_skip = "no /dev/net/tun for the link's tap devices";
                return;
            }
        }
        remove_stale(m_ip);
        m_link = link;
        static int serial = 0;
        m_prefix = fmt::format("{}{}-{}-", k_prefix, ::getpid(), serial++);
        if (auto why = build(nat, link)) m_skip = *why;
    }
    ~Lab() {
        if (!m_wire_dir.empty()) {
            end_programs_in(m_ip, ns("wire"));
            std::error_code ec;
            std::filesystem::remove_all(m_wire_dir, ec);
        }
        for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
            auto r = run({m_ip, "netns", "del", *it});
            if (!r.ok) ADD_FAILURE() << "namespace not removed: " << r.text;
        }
    }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Why the test cannot run here; empty when it can.
    const std::string& skip() const { return m_skip; }
    const std::optional<Link>& link() const { return m_link; }

    // A seventh namespace, "crowd", on the public network beside the routers (no NAT), with
    // `addresses` (of 100.72.0.0/14) on its one interface, routed to from the public side.
    // Empty when it is there.
    std::optional<std::string> add_crowd(const std::set<std::string>& addresses) {
        auto r = run({m_ip, "netns", "add", ns("crowd")});
        if (!r.ok) return "network namespaces are not usable here: " + r.text;
        m_created.push_back(ns("crowd"));
        const auto batch = std::filesystem::temp_directory_path() / (m_prefix + "crowd.ip");
        {
            std::ofstream out(batch);
            out << fmt::format("link set lo up\n"
                               "link add eth0 type veth peer name vlc netns {}\n"
                               "addr add 100.64.3.2/24 dev eth0\n"
                               "link set eth0 up\n"
                               "route add default via 100.64.3.1\n",
                               ns("public"));
            for (const auto& address : addresses) out << "addr add " << address << "/32 dev eth0\n";
        }
        r = run({m_ip, "-n", ns("crowd"), "-batch", batch.string()});
        std::filesystem::remove(batch);
        if (!r.ok) return "the crowd's addresses could not be made: " + r.text;
        for (const auto& step : {"addr add 100.64.3.1/24 dev vlc", "link set vlc up", "route add 100.72.0.0/14 via 100.64.3.2"}) {
            std::vector<std::string> argv = {m_ip, "-n", ns("public")};
            std::istringstream words(step);
            for (std::string w; words >> w;) argv.push_back(w);
            r = run(argv);
            if (!r.ok) return "the crowd's network could not be made: " + r.text;
        }
        return std::nullopt;
    }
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
    std::optional<std::string> build(Nat nat, const std::optional<Link>& link) {
        std::vector<const char*> roles = {"public", "router-a", "router-b", "host-a", "host-b"};
        if (link) roles.push_back("wire");
        for (const auto* role : roles) {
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
        for (const auto* role : roles) ipn(role, "link set lo up");
        for (const char side : {'a', 'b'}) {
            const int n = side == 'a' ? 1 : 2;
            const auto router = fmt::format("router-{}", side);
            const auto host = fmt::format("host-{}", side);
            const auto pub = fmt::format("vl{}", side);
            if (side == 'b' && link) {
                ipn("public", fmt::format("link add {} type veth peer name pub netns {}", pub, ns("wire")));
                ipn(router, fmt::format("link add wan type veth peer name rtr netns {}", ns("wire")));
                ipn("wire", "tuntap add A mode tap");
                ipn("wire", "tuntap add B mode tap");
                ipn("wire", "link add br-host type bridge");
                ipn("wire", "link add br-net type bridge");
                ipn("wire", "link set rtr master br-host");
                ipn("wire", "link set A master br-host");
                ipn("wire", "link set pub master br-net");
                ipn("wire", "link set B master br-net");
                for (const auto* dev : {"rtr", "pub", "A", "B", "br-host", "br-net"})
                    ipn("wire", fmt::format("link set {} up", dev));
            } else {
                ipn("public", fmt::format("link add {} type veth peer name wan netns {}", pub, ns(router)));
            }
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
        if (link) {
            // Plain TCP to router B's public address reaches host B's echo: the peer figure
            // crosses the same links a direct path does.
            auto r = nft("router-b", fmt::format("table ip forward {{\n"
                                                 "  chain pre {{\n"
                                                 "    type nat hook prerouting priority dstnat;\n"
                                                 "    iifname \"wan\" tcp dport {}-{} dnat to 10.2.0.2\n"
                                                 "    iifname \"wan\" udp dport {} dnat to 10.2.0.2\n"
                                                 "  }}\n"
                                                 "}}\n",
                                                 k_tcp_port, k_tcp_port + 7, k_probe_port));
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
        if (link) return start_link(*link);
        return std::nullopt;
    }

    std::optional<std::string> start_link(const Link& link) {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path() / (m_prefix + "wire");
        std::filesystem::create_directories(dir, ec);
        if (ec) return "no folder for the link's switch: " + ec.message();
        m_wire_dir = dir.string();
        const auto sock = (dir / "switch").string();
        auto r = in("wire", {"/bin/sh", "-c",
                             fmt::format("vde_switch --daemon --hub --tap A --sock {} </dev/null >{}/switch.log 2>&1",
                                         sock, m_wire_dir)});
        if (!r.ok) return "vde_switch did not start: " + r.text;
        r = in("wire", {"/bin/sh", "-c",
                        fmt::format("setsid -f sh -c 'sleep infinity | wirefilter -v {}:tap://B -d {}+{} -l {}{}' "
                                    "</dev/null >{}/wirefilter.log 2>&1",
                                    sock, link.delay.count(), link.jitter.count(), link.loss_percent,
                                    link.rate ? fmt::format(" -b {}", link.rate) : std::string(), m_wire_dir)});
        if (!r.ok) return "wirefilter did not start: " + r.text;
        // A tap's carrier comes up once a program holds it: then frames cross.
        const auto limit = std::chrono::steady_clock::now() + k_wait;
        for (;;) {
            const auto a = in("wire", {m_ip, "link", "show", "A"});
            const auto b = in("wire", {m_ip, "link", "show", "B"});
            if (a.text.find("LOWER_UP") != std::string::npos && b.text.find("LOWER_UP") != std::string::npos)
                return std::nullopt;
            if (std::chrono::steady_clock::now() > limit) {
                std::ifstream s(dir / "switch.log"), w(dir / "wirefilter.log");
                std::stringstream logs;
                logs << s.rdbuf() << w.rdbuf();
                return "the link's taps never came up: " + a.text + b.text + logs.str();
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string m_skip;
    std::string m_ip, m_nft;
    std::optional<std::string> m_conntrack;
    std::string m_prefix;
    std::vector<std::string> m_created;
    std::string m_wire_dir;  // the link's switch socket and logs
    std::optional<Link> m_link;
    mutable int m_nft_files = 0;
};

// The value of " name=" in a line of figures.
std::optional<std::string> field(std::string_view line, std::string_view name) {
    const auto key = fmt::format(" {}=", name);
    const auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const auto from = at + key.size();
    return std::string(line.substr(from, line.find(' ', from) - from));
}

std::chrono::milliseconds field_ms(std::string_view line, std::string_view name) {
    const auto text = field(line, name).value_or("0");
    long long n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return std::chrono::milliseconds(n);
}

// The link's own check, before anything is measured over it: UDP probes from host A to a
// reflector on host B (through router B's forwarded port: the way every path of the lab
// crosses the link), each way's delay from the one monotonic clock both ends share, each
// way's loss from what the reflector counted and what came back. After a warm-up until one
// probe has come back (the neighbours' addresses on the way are resolved meanwhile, which
// holds the first packets back), 200 probes go far enough apart for none to wait behind
// another (wirefilter keeps the order of what it delays, so probes closer than its jitter
// bunch up at the longest delay): the delays are theirs. 2,000 more follow 0.5 ms apart,
// for the losses, which count every probe.
//
// What it takes for the link to be what was asked, each way:
// - the median delay within [delay − max(1 ms, jitter/2), delay + jitter/2 + max(5 ms,
//   delay/10)]: the filter cannot be faster than asked, and a loaded machine adds a few
//   milliseconds of its own (its user-space switch and filter, the namespaces' queues);
// - with jitter asked, the 10th to 90th percentile at least the jitter (a uniform spread
//   of ±jitter gives 1.6 times it);
// - the probes lost within the 10⁻⁶ and 1 − 10⁻⁶ quantiles of the binomial distribution
//   of that many probes at the loss asked, plus one in 400 above for frames a loaded
//   machine drops itself. At 1% of 2,200 that is 4 to 52 lost, so a filter that passes
//   everything (0 lost) fails it, and so does 5% (about 110) where 1% was asked; 0% allows
//   5 lost. A sound link fails it about once in 250,000 runs.
constexpr unsigned k_link_probes = 2000;
constexpr unsigned k_delay_probes = 200;

struct LinkWay {
    unsigned sent = 0, lost = 0;
    double p10 = 0, p50 = 0, p90 = 0;  // one-way delay, ms
};

struct LinkFigures {
    std::string said;  // the prober's line, or why there is none
    LinkWay to_b, from_b;
    double rtt_p50 = 0;
    unsigned reordered = 0;
    bool measured = false;
};

// The smallest k with P(X ≤ k) ≥ q for X ~ Binomial(n, p).
unsigned binomial_quantile(unsigned n, double p, double q) {
    if (p <= 0) return 0;
    if (p >= 1) return n;
    double cumulative = 0;
    for (unsigned k = 0; k <= n; ++k) {
        const double log_pmf = std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                               k * std::log(p) + (n - k) * std::log1p(-p);
        cumulative += std::exp(log_pmf);
        if (cumulative >= q) return k;
    }
    return n;
}

std::pair<unsigned, unsigned> lost_bounds(unsigned sent, unsigned loss_percent) {
    const double p = loss_percent / 100.0;
    return {binomial_quantile(sent, p, 1e-6), binomial_quantile(sent, p, 1 - 1e-6) + sent / 400};
}

std::optional<double> number_field(std::string_view line, std::string_view name, int index = 0) {
    auto text = field(line, name);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    for (int i = 0; i < index; ++i) {
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        rest = rest.substr(slash + 1);
    }
    rest = rest.substr(0, rest.find('/'));
    double v = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (err != std::errc{}) return std::nullopt;
    return v;
}

LinkFigures measure_link(const Lab& lab) {
    LinkFigures f;
    auto reflector = lab.start("host-b", {KF_PEER_EXE, "--udp-reflect", std::to_string(k_probe_port)});
    if (!reflector->wait_for("udp reflecting", k_wait)) {
        f.said = "the reflector did not start: " + reflector->output();
        return f;
    }
    const auto gap = std::max(4ms, 2 * lab.link()->jitter + 2ms);
    auto prober = lab.start("host-a", {KF_PEER_EXE, "--udp-probe", fmt::format("100.64.2.2:{}", k_probe_port),
                                       "--delay-probes", std::to_string(k_delay_probes), "--delay-gap-us",
                                       std::to_string(std::chrono::microseconds(gap).count()), "--probes",
                                       std::to_string(k_link_probes), "--probe-gap-us", "500"});
    const auto line = prober->wait_for("link ", k_wait);
    if (!line || !line->starts_with("link probes=")) {
        f.said = "the probes did not finish: " + prober->output();
        return f;
    }
    f.said = *line;
    auto get = [&](std::string_view name, int index = 0) { return number_field(*line, name, index).value_or(-1); };
    const auto probes = static_cast<unsigned>(get("probes"));
    const auto reflected = static_cast<unsigned>(get("reflected"));
    const auto returned = static_cast<unsigned>(get("returned"));
    f.to_b = {probes, probes - std::min(probes, reflected), get("forward_ms"), get("forward_ms", 1), get("forward_ms", 2)};
    f.from_b = {reflected, reflected - std::min(reflected, returned), get("back_ms"), get("back_ms", 1), get("back_ms", 2)};
    f.rtt_p50 = get("rtt_ms", 1);
    f.reordered = static_cast<unsigned>(get("reordered"));
    f.measured = returned > 0;
    return f;
}

// What is wrong with the link against `asked`; empty when it is what was asked.
std::vector<std::string> link_faults(const Link& asked, const LinkFigures& f) {
    if (!f.measured) return {f.said};
    std::vector<std::string> faults;
    const double d = static_cast<double>(asked.delay.count());
    const double j = static_cast<double>(asked.jitter.count());
    const double low = d - std::max(1.0, j / 2);
    const double high = d + j / 2 + std::max(5.0, d / 10);
    for (const auto& [name, way] : {std::pair{"to host B", f.to_b}, std::pair{"from host B", f.from_b}}) {
        if (way.p50 < low || way.p50 > high) {
            faults.push_back(fmt::format("{}: median delay {:.2f} ms, asked {} ms ± {} (allowed {:.1f}–{:.1f})", name,
                                         way.p50, d, j, low, high));
        }
        if (j >= 2 && way.p90 - way.p10 < j) {
            faults.push_back(fmt::format("{}: the delay spreads {:.2f} ms from the 10th to the 90th percentile, asked "
                                         "± {} ms (at least {} ms)",
                                         name, way.p90 - way.p10, j, j));
        }
        const auto [fewest, most] = lost_bounds(way.sent, asked.loss_percent);
        if (way.lost < fewest || way.lost > most) {
            faults.push_back(fmt::format("{}: {} of {} probes lost, asked {}% (allowed {}–{})", name, way.lost, way.sent,
                                         asked.loss_percent, fewest, most));
        }
    }
    return faults;
}

std::string link_line(const Link& asked, const LinkFigures& f) {
    auto way = [](const LinkWay& w) {
        return fmt::format("delay={:.1f}ms({:.1f}-{:.1f}) lost={}/{}", w.p50, w.p10, w.p90, w.lost, w.sent);
    };
    return fmt::format("link asked={}±{}ms loss={}% rtt={:.1f}ms to_b: {} from_b: {} reordered={}",
                       2 * asked.delay.count(), 2 * asked.jitter.count(), asked.loss_percent, f.rtt_p50, way(f.to_b),
                       way(f.from_b), f.reordered);
}

// Measures the lab's link, says it ("link …", which scripts/soak prints) and fails the test
// with the figures when it is not what was asked.
void check_link(const Lab& lab) {
    ASSERT_TRUE(lab.link());
    const auto figures = measure_link(lab);
    const auto line = figures.measured ? link_line(*lab.link(), figures) : figures.said;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty(fmt::format("link_loss{}", lab.link()->loss_percent), line);
    const auto faults = link_faults(*lab.link(), figures);
    std::string all;
    for (const auto& fault : faults) all += "\n  " + fault;
    ASSERT_TRUE(faults.empty()) << "the link is not what was asked: " << line << all;
}

// The relay on the public network, the accepting peer behind router B and, on request, the
// dialling one behind router A.
struct Peers {
    const Lab& lab;
    std::unique_ptr<Process> relay;
    std::string url;
    p2p::SecretKey server_key = p2p::SecretKey::generate();
    std::unique_ptr<Process> server;

    explicit Peers(const Lab& l, std::vector<std::string> server_extra = {}) : lab(l) {
        const auto name = fmt::format("{}:{}", k_relay_address, k_relay_port);
        relay = lab.start("public", {KF_RELAY_EXE, "--listen", name, "--name", name, "--allow-all"});
        auto first = relay->next_line(k_wait);
        if (!first || !first->starts_with("listening ")) {
            ADD_FAILURE() << "relay did not start: " << relay->output();
            return;
        }
        url = fmt::format("http://{}", first->substr(std::string_view("listening ").size()));
        std::vector<std::string> argv = {KF_PEER_EXE, "--key", server_key.secret_text(), "--relay", url, "--quic",
                                         std::string(k_alpn), "--fast-paths", "1"};
        argv.insert(argv.end(), server_extra.begin(), server_extra.end());
        server = lab.start("host-b", std::move(argv));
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

// Transfers over router B's link at 40 ms ± 10 ms round trip (20 ms ± 5 ms each way) and
// loss: QUIC direct, QUIC through the relay and plain TCP, each an echo whose bytes come
// back in order with the digest of what went. Plain TCP runs twice, with each socket's
// congestion control set (TCP_CONGESTION) to CUBIC and to BBR, whatever the kernel's
// default is: a loss-based controller such as CUBIC backs off at every loss, BBR does not,
// and the figure means nothing without saying which one ran. A controller the kernel does
// not have is left out, saying why.
//
// The short form (one loss level, 8 MiB, one run) by default; scripts/soak names the full
// matrix: KF_LAB_LOSSES (percent, comma-separated), KF_LAB_BYTES, KF_LAB_RUNS (each cell's
// figure is the middle run's), KF_LAB_CUBIC_BYTES (CUBIC's echo, at most KF_LAB_BYTES; by
// default 2 MiB, which it carries at the pace it keeps for 8: about 0.3 MiB/s at 1% loss,
// 0.12 at 5%, where 64 MiB would take nine minutes a run). Each cell is said on a line of its
// own, "cell path=… delay=… loss=… bytes=… throughput=… time=… stall=… runs=…", and the
// QUIC cells end with their time over each controller's for the same bytes
// ("over_cubic=… over_bbr=…", from the throughputs where the byte counts differ).
//
// The goals: at 1% loss and more, direct and relayed QUIC at least as fast as TCP with
// CUBIC; at 5% and more, direct QUIC within 3 times TCP with BBR's time in every run (the
// run's own TCP echo, measured just before). Against BBR at 1% the ratio is said, not held:
// the QUIC library fixes one congestion controller per connection, with no way to supply
// our own (tests/README.md has the figures).
//
// The link also has a rate, 4 MB/s each way (a home line's 32 Mbit/s): without one its
// rate is what the switch and the filter, two user-space programs, keep up with on a busy
// machine, and past that frames are dropped between them (seen: a quarter of one way's
// frames at "0%" loss), loss the cell does not name. KF_LAB_RATE sets another (0: none).
constexpr Link k_long_distance{20ms, 5ms, 0, 4'000'000};

// The TCP congestion controls compared, each with its echo on a port of its own.
constexpr std::array<std::string_view, 2> k_controllers = {"cubic", "bbr"};

struct Matrix {
    std::vector<unsigned> losses{1};
    std::uint64_t bytes = k_echo;
    std::uint64_t cubic_bytes = 2 << 20;
    unsigned runs = 1;
};

Matrix matrix_from_env() {
    Matrix m;
    if (const char* losses = std::getenv("KF_LAB_LOSSES"); losses && *losses) {
        m.losses.clear();
        std::string_view rest = losses;
        while (!rest.empty()) {
            unsigned v = 0;
            auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
            if (err == std::errc{}) m.losses.push_back(v);
            const auto comma = rest.find(',');
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    auto number = [](const char* name, auto& out) {
        if (const char* v = std::getenv(name); v && *v) std::from_chars(v, v + std::strlen(v), out);
    };
    number("KF_LAB_BYTES", m.bytes);
    m.cubic_bytes = std::min<std::uint64_t>(m.bytes, 2 << 20);
    number("KF_LAB_CUBIC_BYTES", m.cubic_bytes);
    m.cubic_bytes = std::min(m.cubic_bytes, m.bytes);
    number("KF_LAB_RUNS", m.runs);
    m.runs = std::max(m.runs, 1u);
    return m;
}

// What an echo's "echoed" line told.
struct Echo {
    bool ok = false;  // every byte back in order, the digests agree
    std::uint64_t bytes = 0;
    std::chrono::milliseconds time{0};
    std::chrono::milliseconds stall{0};
    std::string why;  // when not ok
    std::string tcp_cc;  // plain TCP's congestion control, as the socket said it
    double mib_per_s() const {
        return static_cast<double>(bytes) / (1 << 20) / std::max(0.001, time.count() / 1000.0);
    }
};

// What is left of a case's time. A case's own limits end within it, so that a stall fails
// with the case's own message and its figures before CTest stops the case: the lab's test
// program has 300 s a case (libs/p2p/CMakeLists.txt), the budget 240 s of it (the rest is
// for the few fixed waits of 20 s at most and the teardown). KF_LAB_BUDGET_S sets another,
// for a run without CTest (scripts/soak).
class Budget {
public:
    Budget() {
        std::chrono::seconds total{240};
        if (const char* v = std::getenv("KF_LAB_BUDGET_S"); v && *v) total = std::chrono::seconds(std::stoul(v));
        m_total = total;
        m_end = std::chrono::steady_clock::now() + total;
    }
    // `own`, or what is left when that is less.
    std::chrono::milliseconds limit(std::chrono::milliseconds own) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
        return std::max(0ms, std::min(own, left));
    }
    std::chrono::seconds total() const { return m_total; }

private:
    std::chrono::seconds m_total{};
    std::chrono::steady_clock::time_point m_end;
};

Echo finish_echo(Process& p, std::uint64_t bytes, std::chrono::milliseconds own_limit, const Budget& budget) {
    Echo e;
    e.bytes = bytes;
    const auto limit = budget.limit(own_limit);
    const auto done = p.wait_for("echoed ", limit);
    if (!done) {
        e.why = fmt::format("no end of the echo within {} ms ({}): {}", limit.count(),
                            limit < own_limit ? fmt::format("what was left of the case's {} s", budget.total().count())
                                              : std::string("its own limit"),
                            p.output());
        return e;
    }
    // Said before the echo starts (a line already taken by the wait above).
    const auto out = p.output();
    constexpr std::string_view k_cc = "tcp congestion control ";
    if (const auto at = out.find(k_cc); at != std::string::npos) {
        e.tcp_cc = out.substr(at + k_cc.size(), out.find('\n', at) - at - k_cc.size());
    }
    e.time = field_ms(*done, "ms");
    e.stall = field_ms(*done, "stall_ms");
    if (field(*done, "sent") != field(*done, "back") || field(*done, "bytes") != std::to_string(bytes)) {
        e.why = "what came back is not what went: " + *done;
        return e;
    }
    if (!p.wait_for(fmt::format("echo ok {}", bytes), k_wait)) {
        e.why = p.output();
        return e;
    }
    e.ok = true;
    return e;
}

// The longest an echo of `bytes` may take on `link`: a quarter of the rate a loss-limited
// window allows (1.22 · MSS / (RTT · √p), the textbook bound for a TCP-like sender at the
// longest round trip), or without loss a quarter of one stream window per round trip.
std::chrono::milliseconds echo_limit(const Link& link, std::uint64_t bytes) {
    const double rtt = 2.0 * static_cast<double>((link.delay + link.jitter).count()) / 1000.0;
    const double p = link.loss_percent / 100.0;
    const double rate = p > 0 ? 1.22 * 1200 / (rtt * std::sqrt(p)) : (1 << 20) / rtt;
    return std::chrono::milliseconds(static_cast<long long>(1000.0 * static_cast<double>(bytes) / (rate / 4))) + k_wait;
}

// The middle of the runs' figures (the runs sorted by time).
Echo middle(std::vector<Echo> runs) {
    std::sort(runs.begin(), runs.end(), [](const Echo& a, const Echo& b) { return a.time < b.time; });
    return runs[runs.size() / 2];
}

// `e`'s time over `other`'s for the same bytes.
double time_over(const Echo& e, const Echo& other) { return other.mib_per_s() / std::max(1e-9, e.mib_per_s()); }

void say_cell(std::string_view path, const Link& link, const std::vector<Echo>& runs,
              const std::map<std::string, Echo, std::less<>>& tcp) {
    const auto m = middle(runs);
    std::string times;
    for (const auto& r : runs) times += (times.empty() ? "" : "/") + std::to_string(r.time.count());
    auto line = fmt::format("cell path={} delay={}±{}ms loss={}% rate={} bytes={} throughput={:.2f}MiB/s time={}ms "
                            "stall={}ms runs={}",
                            path, 2 * link.delay.count(), 2 * link.jitter.count(), link.loss_percent,
                            link.rate ? fmt::format("{}MB/s", link.rate / 1e6) : std::string("none"), m.bytes,
                            m.mib_per_s(), m.time.count(), m.stall.count(), times);
    if (!m.tcp_cc.empty()) line += " cc=" + m.tcp_cc;
    if (!path.starts_with("tcp")) {
        for (const auto& [name, t] : tcp) line += fmt::format(" over_{}={:.2f}", name, time_over(m, t));
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty(fmt::format("{}_loss{}", path, link.loss_percent), line);
}

TEST(LossyLink, EchoesKeepEveryByteInOrderAndKeepUpWithPlainTcp) {
    const auto matrix = matrix_from_env();
    const Budget budget;
    for (const auto loss : matrix.losses) {
        SCOPED_TRACE(fmt::format("loss {}%", loss));
        auto link = k_long_distance;
        link.loss_percent = loss;
        if (const char* r = std::getenv("KF_LAB_RATE"); r && *r) link.rate = std::stoull(r);
        Lab lab(Nat::endpoint_independent, link);
        if (!lab.skip().empty()) GTEST_SKIP() << lab.skip();
        check_link(lab);
        if (HasFatalFailure()) return;
        const auto default_cc = lab.in("host-a", {"/bin/cat", "/proc/sys/net/ipv4/tcp_congestion_control"});
        std::printf("tcp default congestion control: %s", default_cc.ok ? default_cc.text.substr(default_cc.text.rfind(": ") + 2).c_str() : "?\n");
        Peers s(lab);
        ASSERT_TRUE(s.server);
        // Host B's echo for each controller the kernel has.
        std::vector<std::pair<std::string, std::unique_ptr<Process>>> echoes;
        for (std::size_t i = 0; i < k_controllers.size(); ++i) {
            const std::string cc(k_controllers[i]);
            auto echo = lab.start("host-b", {KF_PEER_EXE, "--tcp-listen", std::to_string(k_tcp_port + i), "--tcp-cc", cc});
            const auto said = echo->wait_for("tcp ", k_wait);
            ASSERT_TRUE(said) << echo->output();
            if (said->find("unavailable") != std::string::npos) {
                std::printf("plain TCP with %s left out: %s\n", cc.c_str(), said->c_str());
                RecordProperty("left_out_" + cc, *said);
                continue;
            }
            echoes.emplace_back(cc, std::move(echo));
        }
        const auto bytes = std::to_string(matrix.bytes);
        std::map<std::string, std::vector<Echo>, std::less<>> tcp_runs;
        std::vector<Echo> direct_runs, relay_runs;
        for (unsigned run = 0; run < matrix.runs; ++run) {
            for (std::size_t i = 0; i < k_controllers.size(); ++i) {
                const std::string cc(k_controllers[i]);
                if (std::none_of(echoes.begin(), echoes.end(), [&](const auto& e) { return e.first == cc; })) continue;
                const auto n = cc == "cubic" ? matrix.cubic_bytes : matrix.bytes;
                auto tcp = lab.start("host-a", {KF_PEER_EXE, "--tcp-connect", fmt::format("100.64.2.2:{}", k_tcp_port + i),
                                                "--echo-bytes", std::to_string(n), "--tcp-cc", cc});
                tcp_runs[cc].push_back(finish_echo(*tcp, n, echo_limit(link, n), budget));
                ASSERT_TRUE(tcp_runs[cc].back().ok) << "plain TCP (" << cc << "): " << tcp_runs[cc].back().why;
                EXPECT_EQ(tcp_runs[cc].back().tcp_cc, cc);
            }

            auto direct = s.dial({"--echo-bytes", bytes, "--echo-when-direct", "1"});
            direct_runs.push_back(finish_echo(*direct, matrix.bytes, echo_limit(link, matrix.bytes), budget));
            ASSERT_TRUE(direct_runs.back().ok) << "direct: " << direct_runs.back().why;
            EXPECT_EQ(direct->count("path relay"), 1u) << "left the direct path: " << direct->output();

            auto relayed = s.dial({"--echo-bytes", bytes, "--direct", "0"});
            relay_runs.push_back(finish_echo(*relayed, matrix.bytes, echo_limit(link, matrix.bytes), budget));
            ASSERT_TRUE(relay_runs.back().ok) << "relay: " << relay_runs.back().why;
        }
        std::map<std::string, Echo, std::less<>> tcp;
        for (const auto& [cc, runs] : tcp_runs) tcp[cc] = middle(runs);
        say_cell("direct", link, direct_runs, tcp);
        say_cell("relay", link, relay_runs, tcp);
        for (const auto& [cc, runs] : tcp_runs) say_cell("tcp-" + cc, link, runs, tcp);
        const auto direct = middle(direct_runs);
        const auto relayed = middle(relay_runs);
        if (loss >= 1 && tcp.contains("cubic")) {
            EXPECT_LE(time_over(direct, tcp["cubic"]), 1.0) << "direct QUIC slower than TCP with CUBIC at " << loss << "% loss";
            EXPECT_LE(time_over(relayed, tcp["cubic"]), 1.0)
                << "relayed QUIC slower than TCP with CUBIC at " << loss << "% loss";
        }
        if (loss >= 5 && tcp_runs.contains("bbr")) {
            for (unsigned run = 0; run < matrix.runs; ++run) {
                const auto& bbr = tcp_runs["bbr"][run];
                EXPECT_LE(direct_runs[run].time, 3 * bbr.time)
                    << "run " << run + 1 << ": direct QUIC over 3 times TCP with BBR's time at " << loss << "% loss ("
                    << direct_runs[run].time.count() << " ms against " << bbr.time.count() << " ms)";
            }
        }
    }
}

// A path that dies mid-transfer: router A drops everything between it and router B (the
// direct path) or the relay ends. The limits are the path timing `--fast-paths 1` gives the
// endpoints: a direct path is checked every 150 ms and given up after 4 missed checks;
// hole punching probes for 1,000 ms, then pauses 300 ms.
constexpr auto k_check_interval = 150ms;
constexpr unsigned k_max_missed = 4;
constexpr auto k_punch_time = 1000ms;
constexpr auto k_punch_pause = 300ms;
constexpr auto k_idle_timeout = 3000ms;
// The longest round trip of the link: a check's answer may be that late.
constexpr auto k_link_rtt = 2 * (k_long_distance.delay + k_long_distance.jitter);
// Paced to span the cuts: 6 MiB at 1 MiB a second.
constexpr std::uint64_t k_paced_bytes = 6 << 20;
constexpr std::uint64_t k_paced_rate = 1 << 20;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// Router A drops everything to and from router B's public address; the relay's link (to
// the public namespace) is untouched.
Ran cut_direct(const Lab& lab) {
    return lab.nft("router-a", "table inet cut {\n"
                               "  chain forward {\n"
                               "    type filter hook forward priority filter - 10;\n"
                               "    ip daddr 100.64.2.2 drop\n"
                               "    ip saddr 100.64.2.2 drop\n"
                               "  }\n"
                               "}\n");
}

Ran restore_direct(const Lab& lab) { return lab.nft("router-a", "delete table inet cut\n"); }

// The dialling peer with its paced echo, once the connection is direct and has carried the
// echo there for a second.
std::unique_ptr<Process> paced_echo_on_direct(const Peers& s, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--echo-bytes", std::to_string(k_paced_bytes), "--echo-rate",
                                     std::to_string(k_paced_rate), "--echo-when-direct", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto client = s.dial(std::move(args));
    EXPECT_TRUE(client->wait_for("path direct 100.64.2.2:", 10s)) << client->output();
    std::this_thread::sleep_for(1s);
    return client;
}

TEST(LossyLink, ADirectPathThatDiesMovesToTheRelayWithinItsTimingsAndComesBack) {
    auto link = k_long_distance;
    link.loss_percent = 1;
    Lab lab(Nat::endpoint_independent, link);
    if (!lab.skip().empty()) GTEST_SKIP() << lab.skip();
    const Budget budget;
    check_link(lab);
    if (HasFatalFailure()) return;
    Peers s(lab);
    ASSERT_TRUE(s.server);
    auto client = paced_echo_on_direct(s);
    ASSERT_FALSE(HasFailure());
    auto cut = cut_direct(lab);
    ASSERT_TRUE(cut.ok) << cut.text;
    const auto cut_at = Clock::now();
    // The missed checks, the check in progress when the path died, and its answer's round trip.
    const auto give_up = (k_max_missed + 1) * k_check_interval + k_link_rtt;
    ASSERT_TRUE(client->wait_for("path relay", give_up + 1s)) << client->output();
    const auto moved = since(cut_at);
    RecordProperty("to_relay_ms", static_cast<int>(moved.count()));
    std::printf("direct path cut: on the relay after %lld ms (the layer's limit %lld ms)\n",
                static_cast<long long>(moved.count()), static_cast<long long>(give_up.count()));
    EXPECT_LE(moved, give_up + 100ms);  // the lines' way to the test
    std::this_thread::sleep_for(1s);
    auto restored = restore_direct(lab);
    ASSERT_TRUE(restored.ok) << restored.text;
    const auto restored_at = Clock::now();
    // A pause between rounds of probes, a round, and the answer's round trip.
    const auto found = k_punch_pause + k_punch_time + k_link_rtt;
    ASSERT_TRUE(client->wait_for("path direct 100.64.2.2:", found + 5s)) << client->output();
    const auto back = since(restored_at);
    RecordProperty("back_direct_ms", static_cast<int>(back.count()));
    std::printf("direct path back: direct after %lld ms (the layer's limit %lld ms)\n",
                static_cast<long long>(back.count()), static_cast<long long>(found.count()));
    EXPECT_LE(back, found + 100ms);
    // One stream all along: every byte back once, in order, nothing reset.
    const auto echo = finish_echo(*client, k_paced_bytes, echo_limit(link, k_paced_bytes), budget);
    EXPECT_TRUE(echo.ok) << echo.why;
    EXPECT_EQ(client->count("echo failed"), 0u) << client->output();
    std::printf("longest stall across the moves: %lld ms\n", static_cast<long long>(echo.stall.count()));
}

TEST(LossyLink, TheRelayDyingWhileTheDirectPathCarriesChangesNothing) {
    Lab lab(Nat::endpoint_independent, k_long_distance);
    if (!lab.skip().empty()) GTEST_SKIP() << lab.skip();
    const Budget budget;
    check_link(lab);
    if (HasFatalFailure()) return;
    Peers s(lab);
    ASSERT_TRUE(s.server);
    auto client = paced_echo_on_direct(s);
    ASSERT_FALSE(HasFailure());
    s.relay.reset();  // killed
    const auto echo = finish_echo(*client, k_paced_bytes, echo_limit(k_long_distance, k_paced_bytes), budget);
    EXPECT_TRUE(echo.ok) << echo.why;
    // The path said once, direct, and never again.
    EXPECT_EQ(client->count("path "), 2u) << client->output();
    EXPECT_EQ(client->count("path direct"), 1u) << client->output();
    EXPECT_LT(echo.stall, k_check_interval * k_max_missed) << client->output();
}

TEST(LossyLink, BothPathsDyingFailTheStreamPromptlyWithTheLayersError) {
    Lab lab(Nat::endpoint_independent, k_long_distance);
    if (!lab.skip().empty()) GTEST_SKIP() << lab.skip();
    check_link(lab);
    if (HasFatalFailure()) return;
    const auto idle = std::to_string(k_idle_timeout.count());
    Peers s(lab, {"--idle-timeout", idle});
    ASSERT_TRUE(s.server);
    auto client = paced_echo_on_direct(s, {"--idle-timeout", idle});
    ASSERT_FALSE(HasFailure());
    s.relay.reset();
    auto cut = cut_direct(lab);
    ASSERT_TRUE(cut.ok) << cut.text;
    const auto cut_at = Clock::now();
    // Nothing arrives any more: the connection is gone once it has heard nothing for the
    // idle timeout (counted from the last packet, at most a check before the cut).
    auto failed = client->wait_for("echo failed: ", k_idle_timeout + 5s);
    ASSERT_TRUE(failed) << client->output();
    const auto took = since(cut_at);
    std::printf("both paths cut: the stream failed after %lld ms with \"%s\"\n", static_cast<long long>(took.count()),
                failed->c_str());
    EXPECT_LE(took, k_idle_timeout + k_check_interval + 500ms) << *failed;
    EXPECT_EQ(client->count("echo ok"), 0u);
}

// One host holding many IPv4 addresses keeps the relay's pool of connections waiting for
// admission full, a socket on each address, reopening each connection as soon as the relay
// closes it (at most 5,000 connects a second in all), while a client behind router B, 300 ms of round trip away,
// logs in: its one connection waits a round trip between the relay's accepting it and its
// auth frame. The host's addresses, in the crowd namespace beside the routers: 256 of one
// /24, 512 of two /24s, and 8 in each of 32 /24s. Every login succeeds, five times a shape,
// each on its one connection.
TEST(LossyLink, AHostChurningManyAddressesCannotKeepAClientThreeHundredMillisecondsAwayFromLoggingIn) {
    const Link far{150ms, 0ms, 0, 0};
    Lab lab(Nat::endpoint_independent, far);
    if (!lab.skip().empty()) GTEST_SKIP() << lab.skip();
    const Budget budget;
    check_link(lab);
    if (HasFatalFailure()) return;
    struct Shape {
        const char* what;
        int networks;
        int hosts;
    };
    const std::vector<Shape> shapes = {{"256 addresses of one /24", 1, 256},
                                       {"512 addresses of two /24s", 2, 256},
                                       {"8 addresses in each of 32 /24s", 32, 8}};
    std::set<std::string> addresses;
    for (const auto& shape : shapes) {
        for (int n = 0; n < shape.networks; ++n) {
            for (int h = 0; h < shape.hosts; ++h) addresses.insert(fmt::format("100.72.{}.{}", n, h));
        }
    }
    auto crowded = lab.add_crowd(addresses);
    ASSERT_FALSE(crowded) << *crowded;
    const auto name = fmt::format("{}:{}", k_relay_address, k_relay_port);
    constexpr int k_logins = 5;
    constexpr auto k_crowd_time = 30s;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.what);
        auto relay = lab.start("public", {KF_RELAY_EXE, "--listen", name, "--name", name, "--allow-all"});
        ASSERT_TRUE(relay->wait_for("listening ", k_wait)) << relay->output();
        auto crowd = lab.start("crowd", {KF_PEER_EXE, "--crowd", name, "--crowd-networks", std::to_string(shape.networks),
                                         "--crowd-hosts", std::to_string(shape.hosts), "--crowd-seconds",
                                         std::to_string(std::chrono::seconds(k_crowd_time).count()), "--crowd-rate",
                                         "5000"});
        // Every one of its sockets has been connected: the pool is full (each shape has at
        // least as many addresses as the pool has places).
        ASSERT_TRUE(crowd->wait_for("crowd connected", k_wait)) << crowd->output() << "\nthe relay:\n"
                                                                 << relay->output();
        std::this_thread::sleep_for(200ms);
        const auto crowd_started = Clock::now();
        std::vector<long long> took;
        for (int attempt = 0; attempt < k_logins; ++attempt) {
            auto login = lab.start("host-b", {KF_PEER_EXE, "--login", name, "--name", name, "--login-limit-ms", "10000"});
            const auto said = login->wait_for("login ", budget.limit(15s));
            ASSERT_TRUE(said) << login->output();
            EXPECT_TRUE(said->starts_with("login admitted")) << "login " << attempt + 1 << ": " << *said;
            took.push_back(field_ms(*said, "ms").count());
        }
        // The crowd was at it the whole time.
        EXPECT_LT(since(crowd_started), k_crowd_time - 2s);
        EXPECT_EQ(crowd->count("crowd connects="), 0u) << crowd->output();
        std::string times;
        for (auto t : took) times += (times.empty() ? "" : "/") + std::to_string(t);
        std::printf("relay login against a crowd of %s: %s ms\n", shape.what, times.c_str());
        RecordProperty(fmt::format("login_ms_{}x{}", shape.networks, shape.hosts), times);
    }
}

} // namespace
