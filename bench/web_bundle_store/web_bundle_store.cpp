// The bundle store's two passes over a build of 281 files (a realistic mix: many small
// modules, some medium chunks, a few large assets): `load` with rehash (read, hash,
// compare, refresh times) against reading and hashing the same files in a plain loop, and
// the check's match test without hashing (size and recorded time) against a plain stat.
// Prints both ratios at the end.
#include "web_update/store.hpp"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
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

double g_ns[4] = {};

template <class F>
void timed(benchmark::State& state, int slot, F body) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    g_ns[slot] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                 double(state.iterations());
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
    std::printf("load with rehash %.3f ms; read+SHA-256 %.3f ms (ratio %.2f)\n", g_ns[0] / 1e6, g_ns[1] / 1e6,
                g_ns[1] > 0 ? g_ns[0] / g_ns[1] : 0.0);
    std::printf("match pass without hashing %.1f us; stat %.1f us (ratio %.2f)\n", g_ns[2] / 1e3, g_ns[3] / 1e3,
                g_ns[3] > 0 ? g_ns[2] / g_ns[3] : 0.0);
    return 0;
}
