// line_reader: lines through the gateway connection's reader (`BoundedLines` with a
// 256 KiB buffer and the 64 MiB line limit, UTF-8 check included) over an in-memory
// stream, against the physical floor of the same work: memchr for each line feed plus a
// memcpy of every byte, once into one buffer that is kept (memory bandwidth alone) and
// once into a fresh buffer per line (what handing each line out as its own string costs at
// least: its pages are new). Two inputs: one 64 MiB line, and 64 MiB of short (about
// 100-byte) lines. Prints the ratios at the end.
//
// Run: build/bench/line_reader/line_reader. Not run in CI.
//
// Short lines against the fresh buffer per line, the shared 15-core machine at load 11-15,
// pinned (taskset -c 8-10), seven runs of each build interleaved: before 2.10 (1.67-3.43),
// after 1.67 (1.32-2.87). Before (perf record -g): take_buffered 15%, finish 8%, the
// pending line's growth (_M_mutate) 6%, the moves of the result 9%, against memcpy 12%,
// memchr 9%, the UTF-8 check 10% and malloc/free 20%. A line that lies whole in the buffer
// is now built straight from it: after, take_buffered 12.5%, the result's moves 9%, and
// the rest is the floor's own work (malloc/free 29%, memcpy 17%, memchr 11%) and the UTF-8
// check 11%. The single runs move with the machine's memory traffic more than the floor
// does (the reader passes over each 256 KiB buffer three times: the stream's copy into it,
// the UTF-8 check, the lines' copy out).
#include "gw_protocol/bounded_lines.hpp"

#include <bench/peak_rss.hpp>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t k_buffer = 256 * 1024;
constexpr std::size_t k_limit = 64u << 20;

// An Asio read stream over bytes in memory: each read copies what fits, as a socket read
// copies from the kernel, and completes through the executor.
class MemoryStream {
public:
    using executor_type = asio::io_context::executor_type;
    MemoryStream(asio::io_context& io, std::string_view bytes) : m_ex(io.get_executor()), m_bytes(bytes) {}
    executor_type get_executor() const { return m_ex; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                std::size_t n = 0;
                std::error_code ec;
                if (m_at == m_bytes.size()) {
                    ec = asio::error::eof;
                } else {
                    n = asio::buffer_copy(b, asio::buffer(m_bytes.data() + m_at, m_bytes.size() - m_at));
                    m_at += n;
                }
                auto ex = asio::get_associated_executor(handler, m_ex);
                asio::post(ex, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
            },
            token, buffers);
    }

private:
    executor_type m_ex;
    std::string_view m_bytes;
    std::size_t m_at = 0;
};

std::string one_long_line() {
    std::string s = "{\"id\":7,\"result\":\"";
    s.resize(k_limit - 2, 'x');
    s += "\"}\n";
    return s;
}

std::string short_lines() {
    const std::string line = "{\"method\":\"event\",\"params\":{\"subscription_id\":\"s-1\",\"seq\":12345,\"text\":\"h\xC3\xA9llo\"}}\n";
    std::string s;
    s.reserve(k_limit);
    while (s.size() + line.size() <= k_limit) s += line;
    return s;
}

const std::string& input(int which) {
    static const std::string long_input = one_long_line();
    static const std::string short_input = short_lines();
    return which == 0 ? long_input : short_input;
}

double g_ns[2][3];  // [input][0 reader, 1 kept buffer, 2 fresh buffers]: nanoseconds per pass
long g_peak_kib[2];  // [input]: growth of the peak resident memory over the reader's passes

// Every line of the input through the reader; returns how many bytes the lines held.
std::size_t read_all(const std::string& bytes) {
    asio::io_context io;
    MemoryStream stream(io, bytes);
    gw_protocol::BoundedLines<MemoryStream&> lines(stream, k_buffer, k_limit);
    auto task = [&]() -> asio::awaitable<std::size_t> {
        std::size_t total = 0;
        for (;;) {
            // As the program's readers take them: what is buffered at once, else a wait.
            auto next = lines.buffered_line();
            if (!next) {
                auto waited = co_await lines.next_line();
                next = std::move(waited);
            }
            if (!*next || !**next) break;
            total += (**next)->size();
        }
        co_return total;
    };
    auto done = asio::co_spawn(io, task(), asio::use_future);
    io.run();
    return done.get();
}

// Calls `take(line)` for each line of the input, found with memchr; returns their bytes.
template <class Take>
std::size_t for_each_line(const std::string& bytes, Take take) {
    std::size_t total = 0;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        std::size_t len = (nl ? nl : end) - p;
        take(p, len);
        total += len;
        p += len + 1;
    }
    return total;
}

// The floor: each line copied into one buffer that is kept.
std::size_t floor_all(const std::string& bytes, std::string& sink) {
    return for_each_line(bytes, [&](const char* p, std::size_t len) {
        std::memcpy(sink.data(), p, len);
        benchmark::DoNotOptimize(sink.data());
    });
}

// The floor with a fresh buffer per line, sized to the line and not zeroed first.
std::size_t floor_fresh_all(const std::string& bytes) {
    return for_each_line(bytes, [](const char* p, std::size_t len) {
        std::string line;
        line.resize_and_overwrite(len, [p](char* out, std::size_t n) {
            std::memcpy(out, p, n);
            return n;
        });
        benchmark::DoNotOptimize(line.data());
    });
}

// Runs `pass` (one pass over the input, giving the bytes of its lines) as the benchmark's
// body and keeps its mean time in `slot`.
template <class Pass>
void measure(benchmark::State& state, int slot, Pass pass) {
    const int which = static_cast<int>(state.range(0));
    const auto& bytes = input(which);
    std::size_t total = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) total = pass(bytes);
    auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (total == 0) state.SkipWithError("no lines came through");
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
    g_ns[which][slot] = elapsed / double(state.iterations());
}

void BM_Reader(benchmark::State& state) {
    input(static_cast<int>(state.range(0)));  // built before the peak is taken
    const bench::PeakGrowth peak;
    measure(state, 0, read_all);
    g_peak_kib[state.range(0)] = peak.kib();
}

void BM_Floor(benchmark::State& state) {
    std::string sink(k_limit, '\0');
    measure(state, 1, [&](const std::string& bytes) { return floor_all(bytes, sink); });
}

void BM_FloorFresh(benchmark::State& state) { measure(state, 2, floor_fresh_all); }

BENCHMARK(BM_Reader)->Arg(0)->Arg(1)->ArgName("short")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Arg(0)->Arg(1)->ArgName("short")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorFresh)->Arg(0)->Arg(1)->ArgName("short")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const char* names[] = {"one 64 MiB line", "64 MiB of short lines"};
    for (int which = 0; which < 2; ++which) {
        const double* t = g_ns[which];
        if (t[0] > 0 && t[1] > 0 && t[2] > 0)
            std::printf("%s: reader %.2f ms; memchr+memcpy into a kept buffer %.2f ms (ratio %.2f), into a fresh "
                        "buffer per line %.2f ms (ratio %.2f); peak resident memory grew by %ld KiB while reading\n",
                        names[which], t[0] / 1e6, t[1] / 1e6, t[0] / t[1], t[2] / 1e6, t[0] / t[2], g_peak_kib[which]);
    }
    benchmark::Shutdown();
    return 0;
}
