// terminal_output: 256 MiB of terminal output frames, written by a thread into one end
// of a Unix socket pair, read by a terminal pump's output side (the 8 KiB buffered read
// side, the frame checks, one raw-bytes message per frame into a channel that only counts)
// at 4 KiB per frame (a pseudo-terminal's usual read) and at 1 MiB per frame; against the
// floor of the same transfer: plain 8 KiB read() calls on the same kind of socket, the
// same bytes from the same kind of writer. Prints both ratios at the end.
//
// Run: build/bench/terminal_output/terminal_output. Not run in CI.
//
// Where the 4 KiB case stands (the shared 15-core machine, load 15, pinned with taskset
// -c 8-10): nine runs of the unchanged pump give a median ratio of 1.25 (0.93-2.10), seven
// unpinned 1.25 (0.97-1.48); single runs swing either way by a third with the load, the
// floor as much as the pump. Profile (perf record, both threads, the pump's passes alone):
// the kernel 75% (the writer's copy into the socket and the reader's out of it, page
// allocation and freeing of the socket buffers), libc 18% (the recv calls' entry 7.5%,
// the one copy of each payload into its vector 5.8%, malloc and free of the vectors 2.1%,
// epoll_wait 1.1%), the pump and Asio 7.6% (pump_output, refill, read_exact_append, the
// coroutine frames and the scheduler's turn every eighth read). The plain reads: the
// kernel 93%, the read calls' entry 7%. The pump makes as many recv calls as the floor
// makes reads (one per 8 KiB: two 4 KiB frames a call), so what it spends beyond the floor
// is the payload's copy, its allocation and the coroutine steps: about 17% of the samples,
// which is the ratio. Tried and not kept: more reads taken at once before the thread's turn
// to wait (every 64th instead of every 8th: no change in the reader's CPU time beyond the
// noise), a refill that needs no wait taken without the refill coroutine's frame (eight
// runs of each build interleaved: the same CPU time, 111-145 ms against 95-151 ms), and
// reading the rest of a payload and the next buffer's worth with one readv (the rest is
// then a few bytes each time, so no call is saved). What would move it: handing a
// frame's payload to the channel as a view into the read buffer, or a buffer larger than
// the 8,192 bytes the read side is given, so that fewer calls carry the same bytes; both
// change the interfaces the pump is built on.
#include "terminal/terminal_manager.hpp"

#include "gw_net/byte_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t k_total = 256u << 20;

// Frames of `payload` bytes each, k_total payload bytes in all, as one buffer.
const std::vector<std::uint8_t>& frames_of(std::size_t payload) {
    static std::vector<std::uint8_t> cache[2];
    auto& out = cache[payload == 4096 ? 0 : 1];
    if (out.empty()) {
        const std::size_t count = k_total / payload;
        out.reserve(count * (payload + 5));
        for (std::size_t i = 0; i < count; ++i) {
            out.insert(out.end(), {0, static_cast<std::uint8_t>(payload >> 24), static_cast<std::uint8_t>(payload >> 16),
                                   static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload)});
            out.insert(out.end(), payload, static_cast<std::uint8_t>('a' + i % 26));
        }
    }
    return out;
}

// Writes all of `bytes` to `fd` and closes it.
std::thread writer(int fd, const std::vector<std::uint8_t>& bytes) {
    return std::thread([fd, &bytes] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
}

class CountingChannel final : public terminal::OutputChannel {
public:
    bool send_bytes(std::vector<std::uint8_t> bytes) override {
        bytes_seen += bytes.size();
        ++messages;
        benchmark::DoNotOptimize(bytes.data());
        return true;
    }
    bool send_json_text(std::string) override { return true; }
    std::size_t bytes_seen = 0;
    std::size_t messages = 0;
};

// One pass through the pump's output side; the payload bytes that reached the channel.
std::size_t pump_pass(std::size_t payload) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    auto feed = writer(fds[1], frames_of(payload));
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io, asio::local::stream_protocol(), fds[0]);
    auto halves = gw_net::socket_halves(std::move(socket));
    terminal::BufferedReader reader(std::move(halves.read), {});
    CountingChannel channel;
    auto task = [&]() -> asio::awaitable<terminal::EndReason> { co_return co_await terminal::pump_output(reader, channel); };
    auto done = asio::co_spawn(io, task(), asio::use_future);
    io.run();
    auto reason = done.get();
    feed.join();
    if (reason.message != "connection to the machine was lost (early eof)") return 0;
    return channel.bytes_seen;
}

// The floor: the same bytes read with plain 8 KiB read() calls.
std::size_t plain_pass(std::size_t payload) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    auto feed = writer(fds[1], frames_of(payload));
    std::vector<char> buffer(8192);
    std::size_t total = 0;
    for (;;) {
        ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        benchmark::DoNotOptimize(buffer.data());
    }
    ::close(fds[0]);
    feed.join();
    return total;
}

double g_ns[2][2];  // [4 KiB, 1 MiB][pump, plain]

template <class Pass>
void measure(benchmark::State& state, int slot, Pass pass) {
    const std::size_t payload = static_cast<std::size_t>(state.range(0));
    frames_of(payload);
    std::size_t total = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) total = pass(payload);
    auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (total < k_total) state.SkipWithError("not every byte came through");
    state.SetBytesProcessed(static_cast<std::int64_t>(k_total * state.iterations()));
    g_ns[payload == 4096 ? 0 : 1][slot] = elapsed / double(state.iterations());
}

void BM_Pump(benchmark::State& state) { measure(state, 0, pump_pass); }
void BM_PlainReads(benchmark::State& state) { measure(state, 1, plain_pass); }

BENCHMARK(BM_Pump)->Arg(4096)->Arg(1 << 20)->ArgName("frame")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReads)->Arg(4096)->Arg(1 << 20)->ArgName("frame")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const char* names[] = {"4 KiB frames", "1 MiB frames"};
    for (int i = 0; i < 2; ++i) {
        if (g_ns[i][0] > 0 && g_ns[i][1] > 0)
            std::printf("%s: pump %.1f ms, plain 8 KiB reads %.1f ms, ratio %.2f\n", names[i], g_ns[i][0] / 1e6,
                        g_ns[i][1] / 1e6, g_ns[i][0] / g_ns[i][1]);
    }
    benchmark::Shutdown();
    return 0;
}
