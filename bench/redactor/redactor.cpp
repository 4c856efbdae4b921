// redactor: `Redactor::redact` over 4 MiB of JSON-like response text holding a few
// occurrences of its secrets, for two kinds of secret set: 40-character tokens that share
// the prefix "tok_" (as one provider's tokens do) and 40-character random tokens that share
// nothing (keys of several providers), each with 1, 8, 32 and 64 secrets (a secret makes up
// to five patterns: itself and its encodings). The floor is the same work's copy: a memcpy
// of the bytes into a kept buffer. Building the redactor is outside the timed loop, and
// timed apart (`Make`), since a redactor is built for each response or log line it masks.
// Prints every ratio at the end, and the goals' two: 64 unrelated secrets against memcpy,
// and against 1 secret.
//
// Run: build/bench/redactor/redactor. Not run in CI.
//
// Figures (15-core machine shared with other builds, pinned with taskset -c 12, five runs):
// the automaton over every byte took 14.3-14.9 ms with 1 and with 64 secrets (ratio
// 113-121 to memcpy's 0.12-0.13 ms). With the prefilter that finds where a pattern may
// start 32 bytes at a time (AVX2) and runs the automaton only from there: 0.51-0.55 ms with
// either (ratio 3.3-4.3). The peak resident memory grows by the 4 MiB of the output.
//
// Secrets that share nothing (28 Dec 2026, kernel 7.3.0-fc-v793, load 1.5-2.0, pinned with
// taskset -c 5, seven runs of the tree before and after the literal set, taking turns;
// median and range of the ratio to memcpy's 0.14-0.18 ms):
//
//   secrets           1                 8                 32                  64
//   before: shared    3.95 (3.79-7.44)  4.25 (3.87-7.33)  4.62 (4.02-6.98)    4.39 (3.86-6.15)
//   before: unrelated 4.39 (3.67-7.42)  5.11 (4.01-6.80)  14.84 (12.45-18.46) 37.97 (35.69-51.70)
//   after:  shared    4.06 (3.30-5.95)  3.99 (3.56-5.41)  4.30 (3.71-5.11)    4.09 (3.32-6.92)
//   after:  unrelated 3.91 (3.25-6.50)  4.19 (3.73-5.61)  5.96 (5.45-10.93)   7.45 (5.56-8.51)
//
// 64 unrelated secrets against 1: 1.55 (1.28-2.29) after, 8.54 (4.97-9.86) before. With
// 64 unrelated secrets the table's prefilter let nearly every place through (perf: the
// walks), the literal set spends about 70% in Vectorscan's scan and a quarter in copying
// the text out. The 1 secret's own time swings between about 0.6 and 1.0 ms from pass to
// pass (the 4 MiB it returns is mapped afresh or not), which is most of the spread of the
// ratio between them. What the literal set costs is its building: 32 and 64 unrelated
// secrets build in 10.9 and 4.3 ms (medians) against the table's 0.7 and 1.4; sets that
// begin in few ways, which is every set of a few secrets, still build as tables.
#include "gw_oauth/redactor.hpp"

#include <bench/peak_rss.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t k_bytes = 4u << 20;

enum Kind { shared_prefix = 0, unrelated = 1 };
const char* const k_kind_names[] = {"shared prefix", "unrelated"};
constexpr int k_counts[] = {1, 8, 32, 64};

std::vector<std::string> secrets(Kind kind, std::size_t n) {
    std::mt19937 rng(42);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::string s(40, '\0');
        std::size_t at = 0;
        if (kind == shared_prefix) at = std::string_view("tok_").copy(s.data(), 4);
        for (; at < s.size(); ++at) s[at] = alphabet[rng() % 64];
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

// Nanoseconds per pass: of a redaction by (kind, secrets), of a build by (kind, secrets),
// and of the memcpy.
std::map<std::pair<int, int>, double> g_redact_ns, g_make_ns;
double g_memcpy_ns = 0;
long g_peak_kib = 0;  // the largest growth of peak resident memory over one case's passes

template <class Pass>
double measure(benchmark::State& state, std::size_t bytes, Pass pass) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) pass();
    auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (bytes) state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    return elapsed / double(state.iterations());
}

void BM_Redact(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    const auto keys = secrets(kind, n);
    const auto text = body(keys);
    const auto redactor = gw_oauth::Redactor::make(keys);
    const auto once = redactor.redact(text);
    for (const auto& key : keys)
        if (once.find(key) != std::string::npos) state.SkipWithError("a secret came through");
    const bench::PeakGrowth peak;
    g_redact_ns[{kind, static_cast<int>(n)}] = measure(state, k_bytes, [&] {
        auto out = redactor.redact(text);
        benchmark::DoNotOptimize(out.data());
    });
    g_peak_kib = std::max(g_peak_kib, peak.kib());
}

void BM_Make(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    const auto keys = secrets(kind, n);
    g_make_ns[{kind, static_cast<int>(n)}] = measure(state, 0, [&] {
        auto redactor = gw_oauth::Redactor::make(keys);
        benchmark::DoNotOptimize(&redactor);
    });
}

void BM_Memcpy(benchmark::State& state) {
    const auto text = body(secrets(shared_prefix, 1));
    std::string sink(text.size(), '\0');
    g_memcpy_ns = measure(state, k_bytes, [&] {
        std::memcpy(sink.data(), text.data(), text.size());
        benchmark::DoNotOptimize(sink.data());
    });
}

void cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"unrelated", "secrets"});
    for (int kind : {shared_prefix, unrelated})
        for (int n : k_counts) b->Args({kind, n});
}

BENCHMARK(BM_Redact)->Apply(cases)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Make)->Apply(cases)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_memcpy_ns > 0) {
        for (int kind : {shared_prefix, unrelated}) {
            std::printf("4 MiB, %s secrets:", k_kind_names[kind]);
            for (int n : k_counts) {
                const auto ns = g_redact_ns[{kind, n}];
                std::printf(" %d: %.2f ms (ratio %.2f, built in %.0f us);", n, ns / 1e6, ns / g_memcpy_ns, g_make_ns[{kind, n}] / 1e3);
            }
            std::printf("\n");
        }
        const auto one = g_redact_ns[{unrelated, 1}], many = g_redact_ns[{unrelated, 64}];
        if (one > 0 && many > 0)
            std::printf("64 unrelated secrets: %.2f ms, ratio %.2f to memcpy (%.3f ms) and %.2f to 1 secret; "
                        "peak resident memory grew by %ld KiB while redacting\n",
                        many / 1e6, many / g_memcpy_ns, g_memcpy_ns / 1e6, many / one, g_peak_kib);
    }
    benchmark::Shutdown();
    return 0;
}
