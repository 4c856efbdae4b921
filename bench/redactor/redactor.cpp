// redactor: `Redactor::redact` over 4 MiB of JSON-like response text holding a few
// occurrences of its secrets, built once from 1 and once from 64 secrets (40-character
// tokens, so 64 secrets make about 320 patterns), against the floor of the same work: a
// memcpy of the bytes into a kept buffer. Building the redactor is outside the timed loop,
// as a response is redacted once per build. Prints both ratios at the end.
//
// Run: build/bench/redactor/redactor. Not run in CI.
//
// Figures (15-core machine shared with other builds, pinned with taskset -c 12, five runs):
// the automaton over every byte took 14.3-14.9 ms with 1 and with 64 secrets (ratio
// 113-121 to memcpy's 0.12-0.13 ms). With the prefilter that finds where a pattern may
// start 32 bytes at a time (AVX2) and runs the automaton only from there: 0.51-0.55 ms with
// either (ratio 3.3-4.3). The peak resident memory grows by the 4 MiB of the output.
#include "gw_oauth/redactor.hpp"

#include <bench/peak_rss.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t k_bytes = 4u << 20;

std::vector<std::string> secrets(std::size_t n) {
    std::mt19937 rng(42);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string s = "tok_";
        for (int j = 0; j < 36; ++j) s += alphabet[rng() % 64];
        out.push_back(std::move(s));
    }
    return out;
}

// Records like an API's list reply, with one of the secrets in every 1,000th record.
std::string body(const std::vector<std::string>& with) {
    std::string s;
    s.reserve(k_bytes + 256);
    for (std::size_t i = 0; s.size() < k_bytes; ++i) {
        s += R"({"id":)" + std::to_string(i) + R"(,"title":"Refactor the request loop","state":"open","url":"https://api.example.test/items/)" +
             std::to_string(i) + R"(","labels":["bug","p2"]})";
        if (i % 1000 == 0) s += R"({"echo":")" + with[i / 1000 % with.size()] + R"("})";
        s += ",\n";
    }
    s.resize(k_bytes);
    return s;
}

double g_ns[3];  // 0 one secret, 1 sixty-four secrets, 2 memcpy: nanoseconds per pass
long g_peak_kib = 0;  // the largest growth of peak resident memory over one case's passes

template <class Pass>
void measure(benchmark::State& state, int slot, Pass pass) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) pass();
    auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(k_bytes * state.iterations()));
    g_ns[slot] = elapsed / double(state.iterations());
}

void BM_Redact(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto keys = secrets(n);
    const auto text = body(keys);
    const auto redactor = gw_oauth::Redactor::make(keys);
    if (redactor.redact(text).find(keys[0]) != std::string::npos) state.SkipWithError("a secret came through");
    const bench::PeakGrowth peak;
    measure(state, n == 1 ? 0 : 1, [&] {
        auto out = redactor.redact(text);
        benchmark::DoNotOptimize(out.data());
    });
    g_peak_kib = std::max(g_peak_kib, peak.kib());
}

void BM_Memcpy(benchmark::State& state) {
    const auto text = body(secrets(1));
    std::string sink(text.size(), '\0');
    measure(state, 2, [&] {
        std::memcpy(sink.data(), text.data(), text.size());
        benchmark::DoNotOptimize(sink.data());
    });
}

BENCHMARK(BM_Redact)->Arg(1)->Arg(64)->ArgName("secrets")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_ns[0] > 0 && g_ns[1] > 0 && g_ns[2] > 0)
        std::printf("4 MiB: redact with 1 secret %.2f ms (ratio %.2f to memcpy), with 64 secrets %.2f ms (ratio %.2f); "
                    "memcpy %.3f ms; peak resident memory grew by %ld KiB while redacting\n",
                    g_ns[0] / 1e6, g_ns[0] / g_ns[2], g_ns[1] / 1e6, g_ns[1] / g_ns[2], g_ns[2] / 1e6, g_peak_kib);
    benchmark::Shutdown();
    return 0;
}
