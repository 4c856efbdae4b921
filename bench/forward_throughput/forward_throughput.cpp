// forward_throughput: 64 MiB from a loopback client to a loopback sink, through an open
// port forward and, in the same run, straight to the sink (the physical floor: one
// loopback TCP copy). Routes through the forward:
//   - ssh: the fake `ssh` runs the fake daemon's pipe mode, which splices "net.connect" to
//     the sink (each byte crosses our pump, the ssh child's pipes and the daemon's socket);
//   - quic-relay: a stream of a real QUIC connection relayed by a spawned kestrafin-relay
//     (our endpoint binds no UDP socket, so no direct path is taken) to the fake daemon in
//     its own process, which splices "net.connect" to the sink (each byte crosses our
//     pump, both QUIC endpoints, the relay and the daemon's socket);
//   - quic-local: the in-process QUIC route of the tests, whose stream is a loopback TCP
//     connection to the sink (the forwarder's accept, pump and counters alone).
// The sink reads the 8-byte length that starts each transfer, then that many bytes, and
// answers one byte, so every route is timed from the first byte to the sink's answer.
// Prints each route's throughput against the direct copy at the end, with the median time
// of a one-byte transfer on the route (what a connection costs before its bytes flow: over
// ssh, starting the `ssh` child, the shells and the daemon's pipe mode) and the rate once
// that is taken off each transfer.
//
// Run: build/bench/forward_throughput/forward_throughput. Not run in CI.
//
// Figures on the shared 8-core machine, one run each, load 15-16, peak RSS of this
// process: before the runtime's wake-ups continued on the waking worker, direct 1759 MiB/s,
// ssh 164 (0.09), quic-relay 42 (0.02), quic-local 270 (0.15), 24 MiB; after, direct 1696,
// ssh 171 (0.10), quic-relay 93 (0.05), quic-local 342 (0.20), 26 MiB. An earlier run of
// the old code at load 12: 1304 / 128 / 45 / 408.
//
// The pump reading 128 KiB at once before it waits, splicing on the ssh route, and the fake
// daemon's pipe mode splicing too; three runs each, interleaved with the code before, load
// 10-11 (direct / ssh / quic-relay / quic-local, MiB/s, peak RSS):
//   before: 2040-2555 / 193-269 (0.09-0.13) / 66-90 (0.03-0.04) / 257-380 (0.13-0.18), 25-27 MiB
//   after:  1251-2563 / 435-480 (0.19-0.38) / 74-86 (0.03-0.07) / 776-950 (0.37-0.62), 27-30 MiB
// At load 9-10 the after code gave ssh 632-686 MiB/s (0.23-0.27) and quic-local 958-1071
// (0.36-0.41). With the child's pipes at 256 KiB instead of 1 MiB, three runs each again,
// load 10-13.5:
//   before: 1495-1593 / 152-190 (0.10-0.13) / 57-86 (0.04-0.06) / 250-508 (0.16-0.34), 27 MiB
//   after:  1376-1537 / 345-409 (0.24-0.30) / 57-69 (0.04-0.05) / 677-738 (0.47-0.52), 27-29 MiB
// Over ssh a one-byte transfer takes 50-95 ms here, nearly all of it starting the four
// programs of the chain; taken off, the ssh route moves 660-1390 MiB/s (0.30-1.1).
//
// The fake daemon's pipe mode built without peer to peer (10 shared libraries instead of
// 43: `fake-gw --version` 12-14 ms instead of 29-41 ms, 137 page faults instead of 640) and
// the remote bin/gw the daemon itself rather than a shell script that runs it. Three runs
// each, interleaved with the code before (direct / ssh, MiB/s; the median one-byte transfer
// over ssh; peak RSS of this process):
//   load 9-10:  before 1969-2868 / 483-736 (0.17-0.29), 48-70 ms, 29-32 MiB
//               after  1815-2816 / 724-1017 (0.26-0.41), 24-46 ms, 30-31 MiB
//   load 14-15: before 1720-2150 / 294-474 (0.17-0.23), 46-128 ms, 29-30 MiB
//               after  2105-2356 / 607-719 (0.28-0.31), 32-76 ms, 29-32 MiB
// perf trace of a one-byte transfer after (load 10): 3-4 ms from the client's connect to
// the `ssh` child's execve, 5-11 ms in the fake ssh script, 9-11 ms in bash, 15 ms in the
// daemon until it connects to the sink (3.5 ms of it execve, 10 ms mapping and relocating
// its libraries), 3-10 ms for the answer, the byte and the sink's reply. On this machine an
// execve alone takes 3-5 ms.
// The same code on a quiet machine (load 0.5-2.6, taskset -c 4-7), five runs: direct
// 1333-2286 MiB/s, ssh 1239-1721 (0.75-1.06), quic-relay 242-306 (0.13-0.20), quic-local
// 676-933 (0.31-0.59), 32-35 MiB (three runs). A one-byte transfer over ssh takes 5.6-7.1 ms here, a
// tenth of what it took under load: starting the programs of the chain is what the load
// slows.
#include "gw_net/forwarder.hpp"

#include "forward_fixture.hpp"
#include "relay_daemon.hpp"

#include "core/runtime.hpp"

#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

namespace {

using namespace forward_test;
constexpr std::size_t k_total = 64u << 20;

// Reads the length, then the bytes, then answers.
void sink(int fd) {
    std::uint64_t want = 0;
    std::size_t got = 0;
    char buffer[256 * 1024];
    while (got < sizeof want) {
        ssize_t n = ::recv(fd, reinterpret_cast<char*>(&want) + got, sizeof want - got, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
    }
    while (want > 0) {
        ssize_t n = ::recv(fd, buffer, std::min<std::uint64_t>(want, sizeof buffer), 0);
        if (n <= 0) return;
        want -= static_cast<std::uint64_t>(n);
    }
    write_fd(fd, "k");
}

Server& the_sink() {
    static Server server(sink);
    return server;
}

// One transfer of `total` bytes to `port`: seconds from connect to the sink's answer.
double transfer(std::uint16_t port, std::size_t total = k_total) {
    static const std::string chunk(256 * 1024, 'x');
    auto start = std::chrono::steady_clock::now();
    Client client(port);
    if (!client.connected()) return -1;
    std::uint64_t size = total;
    client.send(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        client.send(std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)));
    }
    if (client.read_n(1, std::chrono::seconds(60)) != "k") return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Route {
    std::optional<gw_net::forward::Forwarder> forwarder;
    std::uint16_t port = 0;
};

std::map<std::string, double> g_mib_per_s;

void run(benchmark::State& state, const std::string& name, std::uint16_t port) {
    double seconds = 0;
    for (auto _ : state) {
        double s = transfer(port);
        if (s < 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        state.SetIterationTime(s);
        seconds += s;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_total));
    g_mib_per_s[name] = static_cast<double>(state.iterations()) * 64.0 / seconds;
}

std::filesystem::path g_home;
Route g_ssh, g_relay, g_quic;
forward_test::RelayDaemon g_programs;

void BM_Direct(benchmark::State& state) { run(state, "direct", the_sink().port()); }
void BM_ForwardSsh(benchmark::State& state) { run(state, "ssh", g_ssh.port); }
void BM_ForwardQuicRelay(benchmark::State& state) { run(state, "quic-relay", g_relay.port); }
void BM_ForwardQuicLocal(benchmark::State& state) { run(state, "quic-local", g_quic.port); }

BENCHMARK(BM_Direct)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ForwardSsh)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ForwardQuicRelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ForwardQuicLocal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

bool set_up() {
    g_home = std::filesystem::temp_directory_path() / ("forward-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(g_home / "gwdata" / "bin");
    // The daemon's program itself, as it is installed on a machine (not a shell script
    // that runs it: one program fewer to start on every connection).
    std::filesystem::create_symlink(FAKE_GW_EXE, g_home / "gwdata" / "bin" / "gw");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(KF_FAKE_SSH_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("HOME", g_home.c_str(), 1);

    using gw_net::forward::Forwarder;
    using gw_net::forward::Host;
    const std::uint16_t sink_port = the_sink().port();
    g_ssh.forwarder.emplace(Forwarder::create(
        {Host{"m", "box", pairing_text(), gw_net::ssh::SshHost{"box", (g_home / "gwdata").string()}}}, nullptr));
    if (auto failed = g_programs.start(g_home / "p2p")) {
        std::fprintf(stderr, "relay and daemon: %s\n", failed->c_str());
        return false;
    }
    if (!g_programs.serve()) {
        std::fprintf(stderr, "daemon: %s\n", g_programs.daemon->output().c_str());
        return false;
    }
    g_relay.forwarder.emplace(
        Forwarder::create_from({Host{"m", "box", g_programs.pairing, std::nullopt}},
                               gw_net::forward::PoolKey{p2p::SecretKey::generate(), forward_test::bind_relay_only}));
    g_quic.forwarder.emplace(Forwarder::create({Host{"m", "box", pairing_text(), std::nullopt}},
                                               std::make_shared<FakeQuicRoute>()));
    for (Route* route : {&g_ssh, &g_relay, &g_quic}) {
        auto opened = core::runtime::block_on(route->forwarder->open("m", sink_port, 0, false));
        if (!opened) {
            std::fprintf(stderr, "forward: %s\n", opened.error().c_str());
            return false;
        }
        route->port = opened->local;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!set_up()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // What a connection costs before its bytes flow (the route's set-up): the median of a
    // few one-byte transfers.
    std::map<std::string, double> setup_ms;
    const std::pair<const char*, Route*> routes[] = {{"ssh", &g_ssh}, {"quic-relay", &g_relay}, {"quic-local", &g_quic}};
    for (const auto& [name, route] : routes) {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) times.push_back(transfer(route->port, 1) * 1000);
        std::sort(times.begin(), times.end());
        setup_ms[name] = times[times.size() / 2];
    }
    for (Route* route : {&g_ssh, &g_relay, &g_quic}) route->forwarder->close_all();
    g_programs.daemon.reset();
    g_programs.relay.reset();
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
    const double direct = g_mib_per_s["direct"];
    std::printf("direct loopback copy: %.0f MiB/s\n", direct);
    for (const char* name : {"ssh", "quic-relay", "quic-local"}) {
        const double mine = g_mib_per_s[name];
        // The same transfers less a one-byte transfer's time each: the rate once the bytes flow.
        const double flowing_s = mine > 0 ? 64.0 / mine - setup_ms[name] / 1000 : 0.0;
        const double flowing = flowing_s > 0 ? 64.0 / flowing_s : 0.0;
        std::printf("through the forward (%s): %.0f MiB/s; ratio to direct %.2f; a one-byte transfer %.1f ms; "
                    "less that, %.0f MiB/s (%.2f)\n",
                    name, mine, direct > 0 ? mine / direct : 0.0, setup_ms[name], flowing,
                    direct > 0 ? flowing / direct : 0.0);
    }
    return 0;
}
