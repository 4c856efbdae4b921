// Packing and staging a plugin package of a few hundred files against the plain work under
// them: `pack::pack_normalized` against raw deflate of each file at the same settings, and
// `store::stage` into a store root on tmpfs against libarchive extracting the archive to
// tmpfs and against zlib inflating every entry in memory. Prints the ratios at the end.
//
//   bench/plugin_archive/plugin_archive_bench --benchmark_filter='Stage|Libarchive'
//
// Staging figures on the shared 15-core machine, pinned (taskset -c 8-10), load 15-22,
// seven runs a side interleaved with the earlier build, sorted:
//   before  stage 117-161 ms against libarchive 63-102 ms: ratio 1.33-1.86, median 1.61-1.70
//   after   stage  85-140 ms against libarchive 65-108 ms: ratio 1.07-1.63, median 1.30-1.34
// Where the time went before (perf record -g, the staging runs alone): page allocation of
// tmpfs writes 21% (the copy and the files), SHA-256 26% (the copy's digest and every
// file's inventory hash, both needed), reading the copy back for its digest 6% and again
// through pread for the ZIP reader 5%, unlinking 9% (the copy and the bench's removal of
// the staged tree), inflating 10%. Now the digest is read back from the copy on a thread
// of its own while the archive is checked and unpacked, and the ZIP reader takes the
// records and the raw data from the bytes the stage already holds, inflating from them in
// place. Tried and not kept: every file's hash on a second thread fed 64 KiB chunks (the
// hand-over of each chunk cost more than it saved under this load: median 1.51).
// Second round, the same pinning, load 11-15, seven runs of each build interleaved:
//   before  stage  92-118 ms against libarchive 71-97 ms: ratio 1.16-1.40, median 1.28
//   after   stage  74-94 ms against libarchive 72-99 ms: ratio 0.92-1.09, median 1.02
// The profile before: the kernel 45% (tmpfs writes 25%, of which the archive copy is some
// 40%; unlinking 8.5%; reading the copy back 6%), libcrypto 30% (SHA-256, both threads),
// zlib 18%, libc 5%, our code 1.3%. The copy was written before anything else could
// start; now the thread that hashes it also writes it, checks its size and removes it,
// while the archive is checked and unpacked from the bytes in memory, so the copy's
// write, read and removal are off the unpacking's path. Each file is still synced before
// its hash is compared (that costs nothing on tmpfs and is what a disk pays for).
#include "plugin_assets/store.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

// In its own file: libarchive's `struct archive` and our namespace `archive` cannot meet.
void libarchive_extract(const std::string& zip, const std::string& dir);

namespace {

namespace fs = std::filesystem;
namespace store = plugin_assets::store;

fs::path tmpfs_dir(const std::string& name) {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("kf-bench-" + name + "-" + std::to_string(::getpid()));
}

struct Fixture {
    pack::PackageFiles files;
    std::string archive;
    fs::path root = tmpfs_dir("store");
    fs::path extract_dir = tmpfs_dir("libarchive");

    Fixture() {
        files["package.json"] =
            R"({"name":"acme-bench","version":"1.0.0","kestrafin":{"schemaVersion":1,"id":"acme.bench",)"
            R"("engines":{"api":"^1.0.0"},"entrypoints":{"client":"dist/client.js"},)"
            R"("platforms":{"client":["desktop"]},"contributes":{}}})";
        files["dist/client.js"] = "export {}";
        std::mt19937_64 rng(42);
        for (int i = 0; i < 200; ++i) {
            std::string text;
            while (text.size() < 48 * 1024)
                text += "line " + std::to_string(rng() % 100000) + " of file " + std::to_string(i) + ": the quick brown fox\n";
            files["docs/text" + std::to_string(i) + ".md"] = std::move(text);
        }
        for (int i = 0; i < 100; ++i) {
            std::string bytes(200 * 1024, '\0');
            for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
                std::uint64_t v = rng();
                std::memcpy(bytes.data() + k, &v, 8);
            }
            files["assets/blob" + std::to_string(i) + ".bin"] = std::move(bytes);
        }
        archive = *pack::pack_normalized(files);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove_all(extract_dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double g_ns[5] = {};

template <class F>
void timed(benchmark::State& state, int slot, F body) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    g_ns[slot] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                 double(state.iterations());
}

void BM_PackNormalized(benchmark::State& state) {
    auto& f = fixture();
    timed(state, 0, [&] { benchmark::DoNotOptimize(pack::pack_normalized(f.files)); });
}

void BM_DeflateEachFile(benchmark::State& state) {
    auto& f = fixture();
    std::string out;
    timed(state, 1, [&] {
        for (const auto& [path, bytes] : f.files) {
            z_stream zs{};
            deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            out.resize(deflateBound(&zs, bytes.size()));
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
            zs.avail_in = static_cast<uInt>(bytes.size());
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, Z_FINISH);
            deflateEnd(&zs);
            benchmark::DoNotOptimize(zs.total_out);
        }
    });
}

void BM_Stage(benchmark::State& state) {
    auto& f = fixture();
    timed(state, 2, [&] {
        auto staged = store::stage(f.root, f.archive);
        if (!staged) state.SkipWithError(staged.error().c_str());
        else fs::remove_all(staged->dir);
    });
}

void BM_LibarchiveExtract(benchmark::State& state) {
    auto& f = fixture();
    timed(state, 3, [&] {
        fs::remove_all(f.extract_dir);
        fs::create_directories(f.extract_dir);
        libarchive_extract(f.archive, f.extract_dir.string());
    });
}

void BM_InflateInMemory(benchmark::State& state) {
    auto& f = fixture();
    std::string out(4 << 20, '\0');
    timed(state, 4, [&] {
        const std::string& zip = f.archive;
        auto u16 = [&](std::size_t at) { return std::uint32_t(std::uint8_t(zip[at])) | std::uint32_t(std::uint8_t(zip[at + 1])) << 8; };
        auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
        std::size_t eocd = zip.size() - 22;
        std::size_t at = u32(eocd + 16);
        for (std::uint32_t n = u16(eocd + 10), i = 0; i < n; ++i) {
            std::size_t local = u32(at + 42);
            std::size_t data = local + 30 + u16(local + 26) + u16(local + 28);
            z_stream zs{};
            inflateInit2(&zs, -15);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
            zs.avail_in = u32(at + 20);
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            inflate(&zs, Z_FINISH);
            inflateEnd(&zs);
            benchmark::DoNotOptimize(zs.total_out);
            at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
        }
    });
}

BENCHMARK(BM_PackNormalized)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateEachFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibarchiveExtract)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateInMemory)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("pack_normalized %.1f ms; raw deflate of each file %.1f ms (ratio %.2f)\n", g_ns[0] / 1e6,
                g_ns[1] / 1e6, g_ns[0] / g_ns[1]);
    std::printf("stage on tmpfs %.1f ms; libarchive extract %.1f ms (ratio %.2f); inflate in memory %.1f ms (ratio %.2f)\n",
                g_ns[2] / 1e6, g_ns[3] / 1e6, g_ns[2] / g_ns[3], g_ns[4] / 1e6, g_ns[2] / g_ns[4]);
    return 0;
}
