// The bundle store's two passes over a build of 281 files (a realistic mix: many small
// modules, some medium chunks, a few large assets): `load` with rehash (read, hash,
// compare, refresh times) against reading and hashing the same files in a plain loop, and
// the check's match test without hashing (size and recorded time) against a plain stat.
// Prints both ratios at the end, by wall time and by CPU time.
#include "web_update/store.hpp"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace web_update;

struct Fixture {
    fs::path dir;
    Manifest listing;
    Stamp builtin{"0.1.10", 1870, "fp"};

    Fixture() {
        dir = fs::temp_directory_path() / ("web_bundle_store_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir / "files");
        fs::create_directories(dir / "bundles");
        std::mt19937 random(7);
        listing = Manifest{"0.2.0", 1871, "fp", {}};
        for (int i = 0; i < 281; ++i) {
            // 200 modules of 1-8 KiB, 70 chunks of 16-64 KiB, 11 assets of 200-600 KiB.
            std::size_t size = i < 200 ? 1024 + random() % 7168 : i < 270 ? 16384 + random() % 49152 : 204800 + random() % 409600;
            std::string content(size, '\0');
            for (auto& c : content) c = static_cast<char>(random());
            FileEntry entry{sha256_hex(content), size, std::nullopt};
            std::ofstream(store_file(dir, entry.sha256), std::ios::binary) << content;
            listing.files["assets/file" + std::to_string(i) + ".js"] = entry;
        }
        std::ofstream(manifest_path(dir, 1871), std::ios::binary) << listing_json(listing).value();
        listing = load(dir, 1871, builtin, true).value();  // records the times
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Per pass: the best time per iteration over every run of its benchmark (repetitions
// included), as wall time and as this thread's CPU time (system time included). On a busy
// machine the wall figures of these syscall-bound passes wander; the CPU figures less so.
double g_wall_ns[4] = {}, g_cpu_ns[4] = {};

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

template <class F>
void timed(benchmark::State& state, int slot, F body) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ns();
    for (auto _ : state) body();
    const double n = double(state.iterations());
    const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
    const double cpu = (thread_cpu_ns() - cpu_start) / n;
    if (g_wall_ns[slot] == 0 || wall < g_wall_ns[slot]) g_wall_ns[slot] = wall;
    if (g_cpu_ns[slot] == 0 || cpu < g_cpu_ns[slot]) g_cpu_ns[slot] = cpu;
}

void BM_LoadRehash(benchmark::State& state) {
    auto& f = fixture();
    timed(state, 0, [&] { benchmark::DoNotOptimize(load(f.dir, 1871, f.builtin, true)); });
}

void BM_ReadAndHash(benchmark::State& state) {
    auto& f = fixture();
    timed(state, 1, [&] {
        for (const auto& [path, entry] : f.listing.files) {
            std::ifstream in(store_file(f.dir, entry.sha256), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            benchmark::DoNotOptimize(sha256_hex(bytes) == entry.sha256);
        }
    });
}

void BM_MatchWithoutHash(benchmark::State& state) {
    auto& f = fixture();
    timed(state, 2, [&] {
        for (const auto& [path, entry] : f.listing.files)
            benchmark::DoNotOptimize(cached_file_matches(store_file(f.dir, entry.sha256), entry, false));
    });
}

void BM_Stat(benchmark::State& state) {
    auto& f = fixture();
    timed(state, 3, [&] {
        for (const auto& [path, entry] : f.listing.files) {
            struct stat st {};
            benchmark::DoNotOptimize(::stat(store_file(f.dir, entry.sha256).c_str(), &st));
        }
    });
}

BENCHMARK(BM_LoadRehash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchWithoutHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stat)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto ratio = [](double ours, double base) { return base > 0 ? ours / base : 0.0; };
    std::printf("load with rehash %.3f ms; read+SHA-256 %.3f ms (ratio %.2f); CPU %.3f ms vs %.3f ms (ratio %.2f)\n",
                g_wall_ns[0] / 1e6, g_wall_ns[1] / 1e6, ratio(g_wall_ns[0], g_wall_ns[1]), g_cpu_ns[0] / 1e6,
                g_cpu_ns[1] / 1e6, ratio(g_cpu_ns[0], g_cpu_ns[1]));
    std::printf("match pass without hashing %.1f us; stat %.1f us (ratio %.2f); CPU %.1f us vs %.1f us (ratio %.2f)\n",
                g_wall_ns[2] / 1e3, g_wall_ns[3] / 1e3, ratio(g_wall_ns[2], g_wall_ns[3]), g_cpu_ns[2] / 1e3,
                g_cpu_ns[3] / 1e3, ratio(g_cpu_ns[2], g_cpu_ns[3]));
    return 0;
}
