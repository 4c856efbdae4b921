// p2p_echo: 64 MiB written to an echoing peer and read back, through our paths and their
// physical baseline in one run:
//  - QUIC direct: one bidirectional stream of the p2p endpoint to `p2p_test_peer --quic`
//    (another process) echoing it, once the connection has moved to the direct UDP path;
//  - QUIC through the relay: the same with direct paths off on both sides, every packet
//    through a spawned `kestrafin-relay` on loopback;
//  - TCP: a plain loopback TCP socket to an echo thread in this process.
// Writing and reading run at once; the time is until the last echoed byte. Prints the
// throughputs and both ratios to TCP at the end.
//
// Run: build/bench/p2p_echo/p2p_echo. Not run in CI.
//
// Figures on the shared 8-core machine, one run each, load 14-15, peak RSS of this
// process: before the runtime's wake-ups continued on the waking worker, direct 42.3 MiB/s,
// relay 54.3, TCP 922 (0.046 / 0.059), 91 MiB; after, direct 40.6, relay 51.1, TCP 1025
// (0.040 / 0.050), 91 MiB. An earlier run of the old code at load 11-13: 32.4 / 34.8 / 944.
//
// UDP GSO/GRO batches, reused stream and send memory, coalesced wake-ups and the relay's
// one-buffer writes, three runs each, old and new binaries taking turns, load 6-9:
// before, direct 29.8-39.4 MiB/s, relay 54.4-63.0, TCP 909-1055 (0.028-0.043 /
// 0.059-0.060), 90-91 MiB; after, direct 111-141, relay 49-89, TCP 928-997
// (0.120-0.143 / 0.053-0.090), 92-93 MiB. The final code the same way at load 12-14:
// before, direct 36.5-43.4, relay 55.6-83.2, TCP 576-919 (0.044-0.063 / 0.061-0.145),
// 91-92 MiB; after, direct 92.2-97.8, relay 52.1-75.9, TCP 626-739 (0.127-0.147 /
// 0.074-0.103), 92-94 MiB.
//
// A connection's first flight waiting for an admitting relay, datagrams sent from the
// endpoint's strand at the end of each flush, and the relay appending frames without
// zeroing them. The machine was saturated by other work (every CPU 96-100% busy, load
// 11.4-12.9), so loopback TCP itself fell to 300-500 MiB/s; three runs each, old and new
// binaries taking turns. Unpinned: before, direct 82.0-107 MiB/s, relay 38.4-55.9, TCP
// 373-495 (0.108-0.142 / 0.064-0.066), 93-94 MiB; after, direct 82.7-116, relay
// 60.1-73.9, TCP 311-487 (0.120-0.149 / 0.088-0.103), 96-97 MiB. Pinned to two CPUs
// (taskset -c 2,3): before 0.099-0.116 / 0.057-0.077, 95-96 MiB; after 0.101-0.118 /
// 0.059-0.075, 93-95 MiB. perf stat, direct alone (two pairs): 4.3-4.4 s of CPU and
// 57-77k context switches before, 3.4-3.9 s and 42-47k after; relayed alone: 7.6-7.9 s
// and 133-134k before, 6.2-7.2 s and 90-124k after. The final code, five pairs unpinned
// at load 6.7-7.9 (mean of the iterations): before, direct 104-152, relay 73-99, TCP
// 479-631 (0.107-0.145 / 0.071-0.104), 94-96 MiB; after, direct 113-138, relay 85-113,
// TCP 349-697 (0.092-0.172 / 0.084-0.108), 94-97 MiB.
// On the same machine quiet (load 0.2-1.7, pinned, the old code only): direct 140-161,
// relay 74-110, TCP 1102-1240 (0.121-0.140 / 0.067-0.100), 94-97 MiB.
//
// Each endpoint on a thread of its own, with the relay links of its layer; packets read
// with their arrival time and stamped as written. Old and new binaries taking turns,
// pinned to the same four CPUs (taskset -c 4-7), three pairs at load 5.2-5.9: before,
// direct 152-175 MiB/s, relay 119-131, TCP 983-1087 (0.140-0.178 / 0.110-0.123),
// 94 MiB; after, direct 176-287, relay 181-186, TCP 1102-1221 (0.160-0.246 /
// 0.152-0.168), 91-93 MiB. With the endpoint's own thread but the relay links still on
// the shared workers (three pairs, load 4.8-7.0): direct 171-182 against 108-133 before,
// but relay 28-79 against 97-112, since each relayed datagram then crossed threads twice.
// The final code, two more pairs at load 7.5-8.2: before, direct 152-166, relay 135-138,
// TCP 821-938 (0.177-0.185 / 0.147-0.165), 95 MiB; after, direct 215-275, relay 176-239,
// TCP 986-1117 (0.218-0.246 / 0.158-0.242), 91-92 MiB.
//
// BBR v2 instead of CUBIC (this ngtcp2's CUBIC stopped its window at 2.89 x best delivery
// rate x smallest RTT sample, 42-52 KB here, while the CPUs were 58% idle), path MTU
// discovery (1,444-byte packets on loopback instead of 1,200), bursts of up to one GSO
// message on a direct path within a millisecond of its delivered rate, and no timer armed
// under a posted flush. Old and new binaries taking turns, pinned to three CPUs for this
// process, the peer and the relay (taskset -c 10-12 build/bench/p2p_echo/p2p_echo, peak
// RSS from /usr/bin/time -f %M), five pairs at load 7.3-8.0: before, direct 110-197 MiB/s
// (median 182), relay 134-227 (182), TCP 879-1119 (0.124-0.208 / 0.151-0.221, medians
// 0.206 / 0.198), 94-96 MiB; after, direct 182-339 (259), relay 171-241 (204), TCP
// 887-1170 (0.181-0.382 / 0.172-0.256, medians 0.261 / 0.203), 96-102 MiB. Without the
// timer step, four pairs at load 20-22 while the machine was briefly fast: before
// 203-287 / 207-284, TCP 1109-1531 (medians 0.185 / 0.180); after 290-458 / 174-297,
// TCP 800-1281 (0.344 / 0.217). With BBR v2 and discovery alone, four pairs at load
// 21-23, half of these CPUs' time stolen by the host (loopback TCP 250-600): before
// 27-42 / 29-41; after 59-70 / 42-124. perf stat of one case alone, two pairs at load
// 15: direct 2.1-2.8 s of CPU and 23-26k context switches before, 1.2-1.8 s and
// 7.7-8.3k after; relayed 2.7-3.0 s before, 2.2-2.5 s after.
//
// A relay's write buffers kept in a few spares of the server instead of freed after
// every write (brk, page faults and TLB shoot-downs had taken a quarter of the relay's
// time), relayed datagrams' payload memory reused, and each relay link noting a sender in
// the layer's table only when it changes. Old and new binaries taking turns, pinned to
// two CPUs (taskset -c 12,13 build/bench/p2p_echo/p2p_echo), ten pairs at load 4.1-11.4:
// before, direct 193-421 MiB/s (median 245), relay 116-208 (147), TCP 695-1204
// (0.213-0.400 / 0.133-0.203, medians 0.259 / 0.159); after, direct 185-303 (254), relay
// 144-239 (166), TCP 756-1437 (0.211-0.348 / 0.145-0.214, medians 0.244 / 0.183). Loopback
// TCP itself moved by half between runs. One case alone under perf stat (task-clock of
// this process, the peer and the relay), five pairs: relayed at load 5.1-5.5, before
// 125-159 MiB/s (median 144) and 2.45-3.08 s of CPU, after 157-195 (177) and 2.03-2.55 s;
// direct (its code unchanged) at load 4.9-5.1, before 169-398 (221), after 206-337 (259).
// A stream window of 4 MiB instead of 1, three pairs at load 4.4-4.6: direct 219-273
// before, 234-250 after; not kept. ACKs every 8 packets instead of 2: nothing to gain,
// both sides send data and nearly every acknowledgement already rides on it.
//
// Stream copies outside the stream's lock, packets sealed straight into the UDP batch, and
// connection ids looked up without a string per packet. perf record of the direct case
// (dwarf call graphs, taskset -c 12-14) first: each side's endpoint thread was 80-87% busy
// for the whole transfer, so its time per byte sets the pace; in it 3.3% was futex_wait
// under the stream mutex (the writer copied up to 1 MiB and the reader its whole buffer
// with it held, and the endpoint takes it for every packet) and 5% memcpy in the flush, a
// third of it the copy of each sealed packet into the batch. After, the endpoint threads
// are 93-97% busy and spend them on AES-GCM (29%), ngtcp2 itself (24%, per packet),
// sendmmsg and recvmmsg (14%), ngtcp2's and the receive side's copies (10%) and the
// reader's and writer's wake-ups (3%). Old and new binaries taking turns, the whole bench
// pinned to three CPUs (taskset -c 12-14 /usr/bin/time -f %M build/bench/p2p_echo/p2p_echo),
// ten pairs, five at load 2.6-2.8 and five at 8.7-9.1: before, direct 188-416 MiB/s
// (median 244), relay 156-252 (198), TCP 738-1132 (0.226-0.367 / 0.183-0.277, medians
// 0.250 / 0.197), 94-99 MiB; after, direct 229-358 (291), relay 152-232 (193), TCP
// 627-1395 (0.203-0.427 / 0.150-0.243, medians 0.291 / 0.211), 96-100 MiB. perf stat of
// one case alone (taskset -c 12-14 perf stat -e task-clock,context-switches
// build/bench/p2p_echo/p2p_echo --benchmark_filter=QuicDirect, the same with
// QuicThroughRelay), three pairs at load 8.0-8.5: direct 223-250 MiB/s, 1.79-1.95 s of CPU
// and 8.8-10.7k context switches before, 280-288, 1.64-1.73 s and 4.1-4.3k after; relayed
// 159-190, 2.60-3.03 s and 16-19k before, 184-210, 2.44-2.86 s and 13-14k after.
// Tried and not kept: a thread of its own for the UDP sends (the endpoint thread lost the
// sendmmsg time but then sat idle a fifth to a quarter of the time, on the hand-overs and
// the sending thread's turns; three pairs at load 8.5, direct 148-197 before and 144-179
// after, and no better on six CPUs). A writer waiting for room woken only once a quarter
// of its buffer is free, not on every burst of acknowledgements: under perf stat, three
// pairs at load 9.6-10.0, direct 218-259 MiB/s, 1.56-1.82 s and 6.3-7.5k context switches
// before, 221-256, 1.65-1.78 s and 5.2-5.9k after; relayed 152-181 before, 142-153 after.
//
// Where the time goes now, the code unchanged, on a quiet machine (load 0.3-2.5, taskset -c
// 4-7). perf record -F 2000 -g of each case alone: each side's endpoint thread is busy 93%
// of a direct transfer and 91% of a relayed one. Direct, of that thread's samples (this
// process / the peer): GnuTLS 28 / 29% (AES-GCM and header protection), ngtcp2 24 / 22%,
// the kernel 22 / 27% (UDP sends and receives, wake-ups), libc 15 / 11% (nearly all
// memmove: ngtcp2 copying stream data into packets, the one copy of received data into the
// stream), our code 9 / 10%. Relayed: GnuTLS 23 / 22%, ngtcp2 19 / 19%, the kernel 28 /
// 29%, libc 16 / 17%, our code 12 / 12%; the relay's thread is busy 46% of the time, 78% of
// it in the kernel. With our code's share at nothing the direct echo would go 1.10 times as
// fast and the relayed one 1.14 times. The rest is per packet (ngtcp2 0.12 discovers no
// path MTU beyond 1,444 bytes of UDP payload) or per byte.
// The packet cipher alone (BM_PacketCipher) takes 42-70 ms for the 64 MiB each way; the
// same machine's speed moves that much between runs. Six runs: direct 238-339 MiB/s,
// relay 166-239, TCP 814-1029 (0.256-0.417 / 0.192-0.266, medians 0.30 / 0.21), cipher
// 42-70 ms, 94-96 MiB.
#include "p2p/endpoint.hpp"

#include <core/runtime.hpp>
#include <test_support/process.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <benchmark/benchmark.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr std::size_t k_size = 64u << 20;
// Best of each: QUIC direct, QUIC through the relay, TCP, the packet cipher alone.
double g_seconds[4] = {0, 0, 0, 0};

struct QuicSide {
    bool direct = false;
    std::unique_ptr<test_support::Process> relay;
    std::unique_ptr<test_support::Process> peer;
    p2p::EndpointHandle endpoint;
    p2p::ConnectionHandle conn;

    bool start() {
        relay = test_support::Process::start({KF_RELAY_EXE, "--listen", "127.0.0.1:0", "--allow-all"});
        auto first = relay->next_line(10s);
        if (!first || !first->starts_with("listening ")) return false;
        const std::string url = "http://" + first->substr(10);
        auto server = p2p::SecretKey::generate();
        peer = test_support::Process::start(
            {KF_PEER_EXE, "--key", server.secret_text(), "--relay", url, "--quic", "kestrafin-bench/1", "--direct",
             direct ? "1" : "0"});
        if (!peer->wait_for("online", 10s)) return false;
        auto relay_url = url::Url::parse(url).value();
        p2p::EndpointOptions options;
        options.direct.enabled = direct;
        auto bound = p2p::bind_endpoint(p2p::SecretKey::generate(), {{relay_url, std::nullopt}}, options);
        if (!bound) return false;
        endpoint = *bound;
        const p2p::PeerAddress to{server.public_key(), {relay_url}};
        const std::string alpn = "kestrafin-bench/1";
        auto dial = [this, to, alpn]() -> asio::awaitable<bool> {
            auto c = co_await endpoint->connect(to, alpn, {});
            if (!c) {
                std::fprintf(stderr, "connect: %s\n", c.error().text().c_str());
                co_return false;
            }
            conn = *c;
            co_return true;
        };
        if (!core::runtime::block_on(dial())) return false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (direct && !conn->path().starts_with("direct ")) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "p2p_echo: the connection stayed on %s\n", conn->path().c_str());
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::size_t echo(const std::string& payload) {
        auto run = [this, &payload]() -> asio::awaitable<std::size_t> {
            auto s = co_await conn->open_bi();
            if (!s) co_return 0;
            auto writer = [&s, &payload]() -> asio::awaitable<void> {
                (void)co_await s->send.write_all({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
                (void)s->send.finish();
            };
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, writer(), asio::detached);
            std::vector<std::uint8_t> buf(32 * 1024);
            std::size_t total = 0;
            for (;;) {
                auto got = co_await s->recv.read(buf);
                if (!got || !*got) break;
                total += **got;
            }
            co_return total;
        };
        return core::runtime::block_on(run());
    }
};

struct TcpSide {
    int listener = -1;
    std::uint16_t port = 0;
    std::thread server;

    bool start() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::listen(listener, 16);
        server = std::thread([this] {
            for (;;) {
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0) return;
                std::vector<char> buf(32 * 1024);
                for (;;) {
                    ssize_t n = ::read(fd, buf.data(), buf.size());
                    if (n <= 0) break;
                    for (ssize_t off = 0; off < n;) {
                        ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
                        if (w <= 0) break;
                        off += w;
                    }
                }
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
            }
        });
        return true;
    }

    std::size_t echo(const std::string& payload) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
        std::thread writer([fd, &payload] {
            for (std::size_t off = 0; off < payload.size();) {
                ssize_t w = ::write(fd, payload.data() + off, payload.size() - off);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
            ::shutdown(fd, SHUT_WR);
        });
        std::vector<char> buf(32 * 1024);
        std::size_t total = 0;
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        writer.join();
        ::close(fd);
        return total;
    }
};

// What every endpoint of the echo does to its bytes, without the rest of QUIC: 64 MiB
// sealed and 64 MiB opened, on one thread, with the cipher the connections agree on
// (TLS_AES_128_GCM_SHA256, through the same GnuTLS calls ngtcp2's crypto layer makes) in
// packets of the size path MTU discovery settles on over loopback (1,444 bytes of UDP
// payload: about 1,410 of stream data and a 16-byte tag). Both endpoints do this at
// once, so no echo can take less time than this.
class PacketCipher {
public:
    static constexpr std::size_t k_packet = 1410;  // stream data in one packet
    static constexpr std::size_t k_tag = 16;

    PacketCipher() {
        std::array<unsigned char, 16> key{};  // any key costs the same
        gnutls_datum_t k{key.data(), static_cast<unsigned>(key.size())};
        if (gnutls_aead_cipher_init(&m_handle, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) m_handle = nullptr;
    }
    ~PacketCipher() {
        if (m_handle) gnutls_aead_cipher_deinit(m_handle);
    }
    PacketCipher(const PacketCipher&) = delete;
    PacketCipher& operator=(const PacketCipher&) = delete;

    // Seals the payload packet by packet and opens each packet again: the bytes that came
    // out, short of the payload if a packet failed.
    std::size_t echo(const std::string& payload) {
        if (!m_handle) return 0;
        std::array<unsigned char, 12> nonce{};
        std::array<unsigned char, 20> header{};  // a short header's worth of associated data
        std::vector<unsigned char> sealed(k_packet + k_tag);
        std::vector<unsigned char> opened(k_packet);
        std::size_t total = 0;
        for (std::uint64_t pn = 0; total < payload.size(); ++pn) {
            const std::size_t n = std::min(k_packet, payload.size() - total);
            std::memcpy(nonce.data() + 4, &pn, sizeof pn);
            std::memcpy(header.data() + 12, &pn, sizeof pn);
            std::size_t out = sealed.size();
            std::size_t got = opened.size();
            if (gnutls_aead_cipher_encrypt(m_handle, nonce.data(), nonce.size(), header.data(), header.size(), k_tag,
                                           payload.data() + total, n, sealed.data(), &out) != 0 ||
                gnutls_aead_cipher_decrypt(m_handle, nonce.data(), nonce.size(), header.data(), header.size(), k_tag,
                                           sealed.data(), out, opened.data(), &got) != 0 ||
                got != n) {
                break;
            }
            total += got;
        }
        return total;
    }

private:
    gnutls_aead_cipher_hd_t m_handle = nullptr;
};

QuicSide* g_direct = nullptr;
QuicSide* g_relayed = nullptr;
TcpSide* g_tcp = nullptr;

template <class Side>
void measure(benchmark::State& state, Side& side, int index) {
    const std::string payload(k_size, 'e');
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto got = side.echo(payload);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (got != payload.size()) {
            state.SkipWithError("the echo came back short");
            return;
        }
        state.SetIterationTime(seconds);
        if (g_seconds[index] == 0 || seconds < g_seconds[index]) g_seconds[index] = seconds;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_QuicDirect(benchmark::State& state) { measure(state, *g_direct, 0); }
void BM_QuicThroughRelay(benchmark::State& state) { measure(state, *g_relayed, 1); }
void BM_LoopbackTcp(benchmark::State& state) { measure(state, *g_tcp, 2); }
void BM_PacketCipher(benchmark::State& state) {
    PacketCipher cipher;
    measure(state, cipher, 3);
}

BENCHMARK(BM_QuicDirect)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicThroughRelay)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTcp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketCipher)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QuicSide direct, relayed;
    direct.direct = true;
    TcpSide tcp;
    if (!direct.start() || !relayed.start() || !tcp.start()) {
        std::fprintf(stderr, "p2p_echo: set-up failed\n");
        return 1;
    }
    g_direct = &direct;
    g_relayed = &relayed;
    g_tcp = &tcp;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_seconds[0] > 0 && g_seconds[1] > 0 && g_seconds[2] > 0) {
        const double mib = static_cast<double>(k_size) / (1 << 20);
        std::printf("64 MiB echo: QUIC direct %.1f MiB/s, QUIC through kestrafin-relay %.1f MiB/s, loopback TCP %.1f MiB/s\n",
                    mib / g_seconds[0], mib / g_seconds[1], mib / g_seconds[2]);
        std::printf("ratio to loopback TCP: direct %.3f, through the relay %.3f\n", g_seconds[2] / g_seconds[0],
                    g_seconds[2] / g_seconds[1]);
    }
    if (g_seconds[2] > 0 && g_seconds[3] > 0) {
        std::printf("64 MiB sealed and 64 MiB opened as AES-128-GCM packets on one thread: %.1f ms, so no QUIC echo "
                    "beats %.1f MiB/s (ratio to loopback TCP %.3f)\n",
                    g_seconds[3] * 1000, static_cast<double>(k_size) / (1 << 20) / g_seconds[3],
                    g_seconds[2] / g_seconds[3]);
    }
    benchmark::Shutdown();
    std::fflush(stdout);
    // The spawned relays and peers would outlive an _exit: they are stopped first. The
    // endpoints and the echo thread end with the process.
    for (auto* side : {&direct, &relayed}) {
        side->peer.reset();
        side->relay.reset();
    }
    ::_exit(0);
}
