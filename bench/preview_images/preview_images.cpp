// The image steps of preview captures, each with its baseline in the same run: fit of a
// 3840 x 2160 snapshot to 1600 against one pass summing the same pixels; encode of the
// fitted image against zlib's fastest deflate of its bytes; encode_jpeg of 1280 x 800 at
// quality 80 against libjpeg-turbo compressing the same RGBA pixels as they are. Prints
// the three ratios at the end.
#include "preview/image.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace {

// A page-like picture: flat blocks with some noise, so that deflate has work of both kinds.
preview::RgbaImage picture(std::uint32_t w, std::uint32_t h) {
    preview::RgbaImage image{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
    std::mt19937 random(7);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = image.pixels.data() + (std::size_t{y} * w + x) * 4;
            const bool text = (x / 7 + y / 11) % 5 == 0;
            p[0] = text ? std::uint8_t(random()) : std::uint8_t(x / 64 * 9);
            p[1] = text ? std::uint8_t(random()) : std::uint8_t(y / 64 * 13);
            p[2] = 200;
            p[3] = 255;
        }
    return image;
}

const preview::RgbaImage& big() {
    static const preview::RgbaImage image = picture(3840, 2160);
    return image;
}
const preview::RgbaImage& fitted() {
    static const preview::RgbaImage image = preview::fit(big(), 1600);
    return image;
}
const preview::RgbaImage& screen() {
    static const preview::RgbaImage image = picture(1280, 800);
    return image;
}

// fit consumes its image, so each iteration hands it a fresh copy; the copy is made with
// the timer paused, and the summing pass reads the same pixels in place.
void BM_Fit(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = big();
        state.ResumeTiming();
        benchmark::DoNotOptimize(preview::fit(std::move(copy), 1600));
    }
}

void BM_SumPass(benchmark::State& state) {
    const auto& pixels = big().pixels;
    for (auto _ : state) {
        std::uint32_t r = 0, g = 0, b = 0, a = 0;
        const std::uint8_t* p = pixels.data();
        for (const std::uint8_t* end = p + pixels.size(); p < end; p += 4) {
            r += p[0];
            g += p[1];
            b += p[2];
            a += p[3];
        }
        benchmark::DoNotOptimize(r + g + b + a);
    }
}

void BM_Encode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(preview::encode(fitted()));
}

void BM_Deflate(benchmark::State& state) {
    const auto& bytes = fitted().pixels;
    std::vector<std::uint8_t> out(compressBound(bytes.size()));
    for (auto _ : state) {
        uLongf n = out.size();
        compress2(out.data(), &n, bytes.data(), bytes.size(), Z_BEST_SPEED);
        benchmark::DoNotOptimize(n);
    }
}

void BM_EncodeJpeg(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(preview::encode_jpeg(screen(), 80));
}

void BM_Libjpeg(benchmark::State& state) {
    const auto& image = screen();
    for (auto _ : state) {
        jpeg_compress_struct cinfo{};
        jpeg_error_mgr err{};
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        unsigned char* out = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&cinfo, &out, &size);
        cinfo.image_width = image.width;
        cinfo.image_height = image.height;
        cinfo.input_components = 4;
        cinfo.in_color_space = JCS_EXT_RGBA;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 80, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + std::size_t{cinfo.next_scanline} * image.width * 4);
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        benchmark::DoNotOptimize(size);
        std::free(out);
    }
}

// Keeps each benchmark's time per iteration (wall and CPU, in the benchmarks' one unit)
// for the ratios printed at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    struct Times {
        double wall = 0;
        double cpu = 0;
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                m_times[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        ConsoleReporter::ReportRuns(runs);
    }
    std::optional<Times> of(const std::string& name) const {
        auto it = m_times.find(name);
        if (it == m_times.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, Times> m_times;
};

BENCHMARK(BM_Fit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libjpeg)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The inputs are made before any timing starts, so that no step's first iteration
    // pays for drawing them (or, for encode, for fitting its input).
    (void)big();
    (void)fitted();
    (void)screen();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const char* pairs[][3] = {{"fit 3840x2160 to 1600 / one summing pass", "BM_Fit", "BM_SumPass"},
                              {"encode PNG / zlib fastest deflate", "BM_Encode", "BM_Deflate"},
                              {"encode_jpeg 1280x800 q80 / libjpeg-turbo on the RGBA", "BM_EncodeJpeg", "BM_Libjpeg"}};
    for (const auto& [what, ours_name, base_name] : pairs) {
        auto ours = reporter.of(ours_name), base = reporter.of(base_name);
        if (!ours || !base || base->wall <= 0 || base->cpu <= 0) continue;
        std::printf("%s: wall %.2f ms / %.2f ms = ratio %.2f; cpu %.2f ms / %.2f ms = ratio %.2f\n", what, ours->wall,
                    base->wall, ours->wall / base->wall, ours->cpu, base->cpu, ours->cpu / base->cpu);
    }
    return 0;
}
