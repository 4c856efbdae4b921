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

#include <chrono>
#include <cstdlib>
#include <random>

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

double g_ns[3][2] = {};

template <class F>
void timed(benchmark::State& state, double& slot, F f) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) f();
    slot = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           double(state.iterations());
}

void BM_Fit(benchmark::State& state) {
    timed(state, g_ns[0][0], [] {
        auto copy = big();
        benchmark::DoNotOptimize(preview::fit(std::move(copy), 1600));
    });
}

void BM_SumPass(benchmark::State& state) {
    timed(state, g_ns[0][1], [] {
        auto copy = big();  // the same copy fit is handed
        std::uint32_t sum[4] = {};
        for (std::size_t i = 0; i < copy.pixels.size(); i += 4)
            for (int c = 0; c < 4; ++c) sum[c] += copy.pixels[i + c];
        benchmark::DoNotOptimize(sum);
    });
}

void BM_Encode(benchmark::State& state) {
    timed(state, g_ns[1][0], [] { benchmark::DoNotOptimize(preview::encode(fitted())); });
}

void BM_Deflate(benchmark::State& state) {
    const auto& bytes = fitted().pixels;
    std::vector<std::uint8_t> out(compressBound(bytes.size()));
    timed(state, g_ns[1][1], [&] {
        uLongf n = out.size();
        compress2(out.data(), &n, bytes.data(), bytes.size(), Z_BEST_SPEED);
        benchmark::DoNotOptimize(n);
    });
}

void BM_EncodeJpeg(benchmark::State& state) {
    timed(state, g_ns[2][0], [] { benchmark::DoNotOptimize(preview::encode_jpeg(screen(), 80)); });
}

void BM_Libjpeg(benchmark::State& state) {
    const auto& image = screen();
    timed(state, g_ns[2][1], [&] {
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
    });
}

BENCHMARK(BM_Fit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libjpeg)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const char* names[] = {"fit 3840x2160 to 1600 / one summing pass", "encode PNG / zlib fastest deflate",
                           "encode_jpeg 1280x800 q80 / libjpeg-turbo on the RGBA"};
    for (int i = 0; i < 3; ++i)
        if (g_ns[i][0] > 0 && g_ns[i][1] > 0)
            std::printf("%s: %.2f ms / %.2f ms = ratio %.2f\n", names[i], g_ns[i][0] / 1e6, g_ns[i][1] / 1e6,
                        g_ns[i][0] / g_ns[i][1]);
    return 0;
}
