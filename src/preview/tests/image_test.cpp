// The image steps: decoding PNG snapshots of every colour type, cropping and shrinking
// by their tables, and the PNG and JPEG files read back with libpng and libjpeg.
#include "preview/image.hpp"

#include "image_support.hpp"

#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cmath>

#include <random>

namespace preview {
namespace {

using testing::from_base64;
using testing::PngFixture;
using testing::write_png_fixture;

// Holds the image steps to outside judges: decode gets files that libpng wrote, and what the
// encoders give is turned from base64 back to bytes and read by libpng, libjpeg or a small walk
// over chunks or markers. Many inputs are gradients, whose red and green name the source column
// and row, so a wrong offset shows in the pixel itself. Seeded noise and a solid colour cover
// averaging, stored blocks and ignored alpha. The tests share no state, so their order does not
// matter.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
    RgbaImage image{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = rgba[i % 4];
    return image;
}

// Each pixel's red is its column, green its row (both modulo 256), blue 7, alpha 255.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
    // size_t{w} comes first so that the whole product is computed in size_t and not in 32 bits.
    RgbaImage image{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = image.pixels.data() + (std::size_t{y} * w + x) * 4;
            // The cast wraps, so column 300 gets red 44. Tests on wider images must wrap their
            // expected values in the same way.
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = 7;
            p[3] = 255;
        }
    return image;
}

// The coordinates must lie inside the image. Rows follow each other without padding, four bytes to
// a pixel.
std::array<std::uint8_t, 4> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const auto* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// ---- decode ----------------------------------------------------------------------------

TEST(PreviewImageDecode, WidensEveryColourTypeToRgba) {
    using Px = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        PngFixture fixture;
        Px rgba;  // all pixels, row by row
    };
    // The fixture's braces follow PngFixture's field order, and png_color_16 lists index, red,
    // green, blue, grey. In "palette trns" the alpha list covers entry 0 only, so the samples 1, 0
    // come out with alpha 255 and 100.
    const Case cases[] = {
        {"grey 8", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {10, 200}}, {10, 10, 10, 255, 200, 200, 200, 255}},
        // 1-bit grey: 1 scales to 255.
        {"grey 1", {2, 1, PNG_COLOR_TYPE_GRAY, 1, false, {0b1000'0000}}, {255, 255, 255, 255, 0, 0, 0, 255}},
        // 4-bit grey: 0x3 scales to 0x33.
        {"grey 4", {1, 1, PNG_COLOR_TYPE_GRAY, 4, false, {0x30}}, {0x33, 0x33, 0x33, 255}},
        {"grey alpha", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {90, 40}}, {90, 90, 90, 40}},
        {"rgb", {1, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3}}, {1, 2, 3, 255}},
        {"rgba", {1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {1, 2, 3, 4}}, {1, 2, 3, 4}},
        // 16-bit keeps the high byte of each sample.
        {"rgb 16", {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {0x12, 0xff, 0xab, 0x01, 0x00, 0x80}}, {0x12, 0xab, 0x00, 255}},
        {"palette", {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {1, 0}, {{9, 8, 7}, {250, 0, 5}}},
         {250, 0, 5, 255, 9, 8, 7, 255}},
        // A transparency chunk on grey or RGB makes that value transparent.
        {"grey trns", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {10, 200}, {}, {}, png_color_16{0, 0, 0, 0, 10}},
         {10, 10, 10, 0, 200, 200, 200, 255}},
        {"rgb trns", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {1, 2, 3, 1, 2, 4}, {}, {}, png_color_16{0, 1, 2, 3, 0}},
         {1, 2, 3, 0, 1, 2, 4, 255}},
        {"grey 16 alpha", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, {0xa0, 0x01, 0x40, 0xff}}, {0xa0, 0xa0, 0xa0, 0x40}},
        {"palette trns",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {1, 0}, {{9, 8, 7}, {250, 0, 5}}, {100}},
         {250, 0, 5, 255, 9, 8, 7, 100}},
    };
    for (const auto& c : cases) {
        const auto file = write_png_fixture(c.fixture);
        // An empty file means libpng refused the fixture itself; stopping here keeps that apart
        // from a decode failure.
        ASSERT_FALSE(file.empty()) << c.name;
        auto image = decode(file);
        ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
        EXPECT_EQ(image->width, c.fixture.width) << c.name;
        EXPECT_EQ(image->height, c.fixture.height) << c.name;
        EXPECT_EQ(image->pixels, c.rgba) << c.name;
    }
}

// Neither side is a multiple of 8, so the Adam7 passes end unevenly: the first takes columns 0 and
// 8 of 13 and rows 0 and 8 of 11. The samples go in as plain rows, and libpng splits them into
// passes while writing.
TEST(PreviewImageDecode, DeinterlacesAnAdam7File) {
    const RgbaImage source = gradient(13, 11);
    PngFixture fixture{13, 11, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, source.pixels};
    const auto file = write_png_fixture(fixture);
    auto image = decode(file);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, 13u);
    EXPECT_EQ(image->height, 11u);
    EXPECT_EQ(image->pixels, source.pixels);
}

TEST(PreviewImageDecode, RefusesWhatIsNoPngWithTheReadersReason) {
    // Twelve bytes, more than the eight of a PNG signature, so it is the content that is refused
    // and not the length.
    const std::vector<std::uint8_t> text{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0};
    auto image = decode(text);
    ASSERT_FALSE(image.has_value());
    EXPECT_TRUE(image.error().starts_with("snapshot PNG: ")) << image.error();
    // Longer than the prefix alone, so some reason must follow it.
    EXPECT_GT(image.error().size(), std::string_view("snapshot PNG: ").size());

    // A good file cut short.
    auto file = write_png_fixture(PngFixture{4, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, gradient(4, 4).pixels});
    // Half of the file still holds the full signature, so the error has to come from reading
    // further in.
    file.resize(file.size() / 2);
    auto cut = decode(file);
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().starts_with("snapshot PNG: ")) << cut.error();

    // No bytes at all must give an error in the same form.
    auto empty = decode({});
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().starts_with("snapshot PNG: ")) << empty.error();
}

// ---- crop_to ---------------------------------------------------------------------------

TEST(PreviewImageCrop, CutsTheScaledRectangleWithItsMargin) {
    struct Case {
        const char* name;
        std::uint32_t image_w, image_h;
        Rect rect;
        double viewport_w, viewport_h, margin;
        std::uint32_t left, top, width, height;  // width 0: fails
        std::string error;
    };
    // The rectangle and margin are in page units and the result in image pixels. For "scale 2" the
    // factor is 2560/1280 = 2: left (100-16)*2 = 168, right (100+200+16)*2 = 632, so the width is
    // 464; top (50-16)*2 = 68, bottom (50+100+16)*2 = 332, so the height is 264. Edges are clamped
    // to the image: in "beyond cut at the edge" the right side 230 becomes 200, which leaves 20
    // columns.
    const Case cases[] = {
        {"scale 2", 2560, 1600, {100, 50, 200, 100}, 1280, 800, 16, 168, 68, 464, 264, ""},
        {"left and above cut at 0", 200, 100, {-30, -20, 50, 40}, 200, 100, 0, 0, 0, 20, 20, ""},
        {"beyond cut at the edge", 200, 100, {180, 90, 50, 40}, 200, 100, 0, 180, 90, 20, 10, ""},
        // 0.25 * 2 = 0.5 rounds away from zero to 1; 10.75 * 2 = 21.5 to 22.
        {"halves away from zero", 40, 40, {0.25, 0.25, 10.5, 10.5}, 20, 20, 0, 1, 1, 21, 21, ""},
        {"entirely outside", 200, 100, {300, 10, 20, 20}, 200, 100, 0, 0, 0, 0, 0,
         "the element is outside the visible page"},
        {"above the page", 200, 100, {10, -50, 20, 20}, 200, 100, 0, 0, 0, 0, 0, "the element is outside the visible page"},
        {"empty rect", 200, 100, {10, 10, 0, 20}, 200, 100, 0, 0, 0, 0, 0, "the element is outside the visible page"},
        {"no viewport width", 200, 100, {10, 10, 20, 20}, 0, 100, 0, 0, 0, 0, 0, "the page reported no viewport"},
        {"no viewport height", 200, 100, {10, 10, 20, 20}, 200, -1, 0, 0, 0, 0, 0, "the page reported no viewport"},
        {"nan viewport", 200, 100, {10, 10, 20, 20}, std::nan(""), 100, 0, 0, 0, 0, 0, "the page reported no viewport"},
        {"nan rect", 200, 100, {std::nan(""), 10, 20, 20}, 200, 100, 0, 0, 0, 0, 0,
         "the element is outside the visible page"},
        {"huge rect saturates", 200, 100, {0, 0, 1e300, 1e300}, 200, 100, 0, 0, 0, 200, 100, ""},
    };
    for (const auto& c : cases) {
        auto got = crop_to(gradient(c.image_w, c.image_h), c.rect, c.viewport_w, c.viewport_h, c.margin);
        if (c.width == 0) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(got->width, c.width) << c.name;
        EXPECT_EQ(got->height, c.height) << c.name;
        // Must hold before the corners are read, because pixel() checks no bounds.
        ASSERT_EQ(got->pixels.size(), std::size_t{c.width} * c.height * 4) << c.name;
        // The corners are the source's pixels at the offset.
        const std::uint32_t far_x = c.left + c.width - 1, far_y = c.top + c.height - 1;
        // The gradient gives the source position modulo 256. In "scale 2" the far corner is column
        // 631 and row 331, so red is 119 and green 75.
        EXPECT_EQ(pixel(*got, 0, 0), (std::array<std::uint8_t, 4>{std::uint8_t(c.left), std::uint8_t(c.top), 7, 255}))
            << c.name;
        EXPECT_EQ(pixel(*got, c.width - 1, c.height - 1),
                  (std::array<std::uint8_t, 4>{std::uint8_t(far_x), std::uint8_t(far_y), 7, 255}))
            << c.name;
    }
}

// ---- fit -------------------------------------------------------------------------------

TEST(PreviewImageFit, SizesByTheLongerSide) {
    struct Case {
        std::uint32_t w, h, limit, out_w, out_h;
    };
    // The factor is the longer side over the limit and serves both sides. 3000 x 10 has 1.875, and
    // 10/1.875 = 5.33 gives 5. 5000 x 1 has 3.125, where 0.32 would round to 0, so the side is
    // held at 1.
    const Case cases[] = {
        {3000, 10, 1600, 1600, 5}, {5000, 1, 1600, 1600, 1}, {1, 5000, 1600, 1, 1600},
        {3840, 2160, 1600, 1600, 900}, {2560, 1600, 1280, 1280, 800}, {3, 2, 2, 2, 1},  // 1.33 rounds to 1
    };
    for (const auto& c : cases) {
        auto got = fit(gradient(c.w, c.h), c.limit);
        EXPECT_EQ(got.width, c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(got.height, c.out_h) << c.w << "x" << c.h;
        EXPECT_EQ(got.pixels.size(), std::size_t{c.out_w} * c.out_h * 4) << c.w << "x" << c.h;
    }
}

// The longer side equals the limit here, so this pins the boundary: equal still counts as within.
TEST(PreviewImageFit, AnImageWithinTheLimitComesBackUnchanged) {
    const RgbaImage source = gradient(1600, 30);
    auto got = fit(source, 1600);
    EXPECT_EQ(got.width, 1600u);
    EXPECT_EQ(got.height, 30u);
    EXPECT_EQ(got.pixels, source.pixels);
}

TEST(PreviewImageFit, AveragesOverlappingWindowsTruncating) {
    // f = 1.5 on a 6 x 1 row of reds 10, 20, 30, 41, 50, 60: windows [0,2), [1,3), [3,5), [4,6).
    RgbaImage row{{}, 6, 1};
    for (std::uint8_t r : {10, 20, 30, 41, 50, 60}) row.pixels.insert(row.pixels.end(), {r, 0, 0, 255});
    auto got = fit(row, 4);
    ASSERT_EQ(got.width, 4u);
    ASSERT_EQ(got.height, 1u);
    // The 20 counts in the first two windows: (10+20)/2 = 15 and (20+30)/2 = 25. The third is
    // (41+50)/2 = 45.5, cut to 45; rounding would give 46.
    const std::uint8_t reds[] = {15, 25, 45, 55};
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(pixel(got, i, 0)[0], reds[i]) << i;

    // Red 1 and 2 in one window give 1; alpha averages like the colours.
    RgbaImage pair{{1, 0, 0, 0, 2, 0, 0, 255}, 2, 1};
    // The colour is not weighted by alpha: the fully transparent pixel counts as much as the
    // opaque one. Red is (1+2)/2 = 1.5, cut to 1, and alpha 255/2 = 127.5, cut to 127.
    auto one = fit(pair, 1);
    EXPECT_EQ(pixel(one, 0, 0), (std::array<std::uint8_t, 4>{1, 0, 0, 127}));

    // Whole 2 x 2 windows of a gradient at f = 2.
    auto half = fit(gradient(8, 6), 4);
    ASSERT_EQ(half.width, 4u);
    ASSERT_EQ(half.height, 3u);
    EXPECT_EQ(pixel(half, 1, 2), (std::array<std::uint8_t, 4>{2, 4, 7, 255}));  // (2+3)/2, (4+5)/2
}

// Every output pixel against its window averaged the plain way, on noisy images of many
// shapes and factors: windows that share their edges, that the image's edge cuts short,
// one pixel wide, and large ones (sums far above a byte).
TEST(PreviewImageFit, EveryPixelIsItsWindowsTruncatedMean) {
    struct Case {
        std::uint32_t w, h, limit;
    };
    const Case cases[] = {{3840, 2160, 1600}, {1603, 907, 1600}, {97, 61, 40}, {250, 3, 7},
                          {3, 250, 7},        {1000, 999, 9},    {17, 17, 16}, {4097, 5, 2}};
    // The seed is fixed and mt19937's sequence is set by the standard, so a failure repeats with
    // the same pixels.
    std::mt19937 random(5);
    for (const auto& c : cases) {
        RgbaImage image{std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 4), c.w, c.h};
        for (auto& b : image.pixels) b = static_cast<std::uint8_t>(random());
        // Kept as a copy, because fit takes the image by move below and the expected means need
        // the original pixels.
        const RgbaImage source = image;
        const auto got = fit(std::move(image), c.limit);
        const double f = double(std::max(c.w, c.h)) / double(c.limit);
        // Counted and checked once per case: the first case alone compares 1600 * 900 * 4 =
        // 5,760,000 values, too many for an expectation on each.
        std::size_t wrong = 0;
        for (std::uint32_t j = 0; j < got.height; ++j) {
            const auto y0 = static_cast<std::uint32_t>(std::floor(j * f));
            // The window runs from the floor of its start to the ceiling of its end, so neighbours
            // can share a row. 250 x 3 to 7 has f = 35.71, and its single window would end at row
            // 36, which min cuts to 3. max keeps at least one row, so the division below is never
            // by zero.
            const auto y1 = std::max(y0 + 1, std::min(c.h, static_cast<std::uint32_t>(std::ceil((j + 1) * f))));
            for (std::uint32_t i = 0; i < got.width; ++i) {
                const auto x0 = static_cast<std::uint32_t>(std::floor(i * f));
                const auto x1 = std::max(x0 + 1, std::min(c.w, static_cast<std::uint32_t>(std::ceil((i + 1) * f))));
                for (std::uint32_t k = 0; k < 4; ++k) {
                    std::uint64_t sum = 0;
                    for (std::uint32_t y = y0; y < y1; ++y)
                        for (std::uint32_t x = x0; x < x1; ++x) sum += source.pixels[(std::size_t{y} * c.w + x) * 4 + k];
                    // Integer division drops the fraction, which is the truncation that fit has to
                    // match exactly.
                    const auto mean = static_cast<std::uint8_t>(sum / (std::uint64_t{x1 - x0} * (y1 - y0)));
                    if (got.pixels[(std::size_t{j} * got.width + i) * 4 + k] != mean) ++wrong;
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << c.w << "x" << c.h << " to " << c.limit;
    }
}

// ---- encode ----------------------------------------------------------------------------

struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

// Walks the file after the 8-byte signature. A chunk is a 4-byte big-endian length, a 4-byte type,
// the data and a 4-byte CRC, hence 12 + n per step. The CRC is skipped here; libpng does the
// reading where the pixels are compared.
std::vector<Chunk> chunks_of(const std::vector<std::uint8_t>& file) {
    std::vector<Chunk> out;
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::uint32_t n = (std::uint32_t{file[at]} << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        out.push_back({std::string(file.begin() + at + 4, file.begin() + at + 8),
                       std::vector<std::uint8_t>(file.begin() + at + 8, file.begin() + at + 8 + n)});
        at += 12 + n;
    }
    return out;
}

// Joins the IDAT data first, since one zlib stream may be split over several chunks at arbitrary
// points. `size` is the room for the result: more data than that makes uncompress fail, and less
// shortens the vector, so the caller's size check sees both.
std::vector<std::uint8_t> inflated_idat(const std::vector<Chunk>& chunks, std::size_t size) {
    std::vector<std::uint8_t> z;
    for (const auto& c : chunks)
        if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    std::vector<std::uint8_t> out(size);
    uLongf n = size;
    EXPECT_EQ(uncompress(out.data(), &n, z.data(), z.size()), Z_OK);
    out.resize(n);
    return out;
}

// Uses libpng's simplified API. The version must be set before the read begins, and the format
// before PNG_IMAGE_SIZE, which works out the buffer from it. The 0 asks for tightly packed rows,
// as RgbaImage has them.
RgbaImage read_with_libpng(const std::vector<std::uint8_t>& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size())) << image.message;
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), image.width, image.height};
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) << image.message;
    return out;
}

TEST(PreviewImageEncode, WritesOnlyHeaderDataAndEndWithSubOnEveryRow) {
    RgbaImage source = gradient(37, 9);
    // Byte 3 is the first pixel's alpha. Its blue of 7 must come back too, so the encoder may not
    // clear the colour under a zero alpha.
    source.pixels[3] = 0;  // one transparent pixel survives as it is
    auto capture = encode(source);
    ASSERT_TRUE(capture.has_value()) << capture.error();
    EXPECT_EQ(capture->media_type, "image/png");
    EXPECT_EQ(capture->width, 37u);
    EXPECT_EQ(capture->height, 9u);
    const auto file = from_base64(capture->base64);
    ASSERT_GT(file.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));

    const auto chunks = chunks_of(file);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    // Nothing but IDAT may stand between the first and the last chunk, so an added text, gamma or
    // time chunk fails here.
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT") << i;
    // width 37, height 9, depth 8, colour 6, compression 0, filter 0, interlace 0
    EXPECT_EQ(chunks.front().data, (std::vector<std::uint8_t>{0, 0, 0, 37, 0, 0, 0, 9, 8, 6, 0, 0, 0}));

    // One filter byte and then 37 pixels of four bytes: 149 per row, 1341 for the nine rows.
    const std::size_t stride = 1 + 37 * 4;
    const auto rows = inflated_idat(chunks, stride * 9);
    ASSERT_EQ(rows.size(), stride * 9);
    // The byte before a row names its filter, and 1 is Sub.
    for (std::size_t y = 0; y < 9; ++y) EXPECT_EQ(rows[y * stride], 1) << "row " << y;

    // The layout checks above do not look at the pixels, so an independent reader confirms them.
    EXPECT_EQ(read_with_libpng(file).pixels, source.pixels);
}

// Random bytes do not compress, so deflate should fall back to stored blocks, which add a few
// bytes instead of growing the data.
TEST(PreviewImageEncode, StoresNoiseRatherThanGrowIt) {
    RgbaImage noise{std::vector<std::uint8_t>(256 * 64 * 4), 256, 64};
    std::mt19937 random(45);
    for (auto& b : noise.pixels) b = std::uint8_t(random());
    auto capture = encode(noise);
    ASSERT_TRUE(capture.has_value()) << capture.error();
    const auto file = from_base64(capture->base64);
    std::vector<std::uint8_t> z;
    for (const auto& c : chunks_of(file))
        if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
    ASSERT_GT(z.size(), 3u);
    // The zlib header takes two bytes, so z[2] begins the first deflate block. Its lowest bit is
    // the final-block flag and the next two are the block type, where 0 means stored.
    EXPECT_EQ((z[2] >> 1) & 3, 0) << "the first deflate block is not stored";
    // A stored block costs 5 bytes per block of at most 16 KiB at this setting, beside the
    // zlib header and trailer.
    const std::size_t raw = (1 + 256 * 4) * 64;
    // raw is 1025 * 64 = 65600, and 65600/16384 + 1 gives 5 blocks, so the bound is 65600 + 6 + 25
    // = 65631 bytes.
    EXPECT_LE(z.size(), raw + 6 + 5 * (raw / 16384 + 1));
    EXPECT_EQ(read_with_libpng(file).pixels, noise.pixels);
}

TEST(PreviewImageEncode, CaptureJsonKeepsItsKeyOrder) {
    const Capture capture{png_media_type, "AAAA", 3, 2};
    core::json::Writer w;
    core::json::write(w, capture);
    // Compared as text, because parsing the JSON would lose the order of the keys.
    EXPECT_EQ(*std::move(w).finish(), R"({"media_type":"image/png","base64":"AAAA","width":3,"height":2})");
}

// ---- encode_jpeg -----------------------------------------------------------------------

struct JpegRead {
    // density_unit and progressive start at values that the baseline test rejects, so a read that
    // fails to fill them cannot pass unnoticed.
    int version_major = 0, version_minor = 0, density_unit = -1, x_density = 0, y_density = 0;
    bool progressive = true;
    // One row per component, horizontal factor first and vertical second.
    int samp[3][2] = {};
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// Expects a valid JPEG: the standard error handler set here ends the process on a fatal error, so
// a broken file stops the run instead of failing one test.
JpegRead read_with_libjpeg(const std::vector<std::uint8_t>& file) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error handler must be in place before the decompressor is created, since creating it can
    // already report errors.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
    JpegRead out;
    out.version_major = cinfo.JFIF_major_version;
    out.version_minor = cinfo.JFIF_minor_version;
    out.density_unit = cinfo.density_unit;
    out.x_density = cinfo.X_density;
    out.y_density = cinfo.Y_density;
    out.progressive = cinfo.progressive_mode;
    for (int c = 0; c < 3 && c < cinfo.num_components; ++c) {
        out.samp[c][0] = cinfo.comp_info[c].h_samp_factor;
        out.samp[c][1] = cinfo.comp_info[c].v_samp_factor;
    }
    // Set after jpeg_read_header, which fills in the defaults, and before jpeg_start_decompress,
    // which acts on the choice.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    out.rgb.resize(std::size_t{out.width} * out.height * 3);
    // Reads one row per call, placed by output_scanline, which the library advances.
    // jpeg_finish_decompress needs all the rows to have been read.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.rgb.data() + std::size_t{cinfo.output_scanline} * out.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// The markers in order up to the start of scan.
std::vector<std::uint8_t> markers_of(const std::vector<std::uint8_t>& file) {
    std::vector<std::uint8_t> out;
    // The walk starts after the two bytes of SOI, which has no length field; its code is added by
    // hand below.
    std::size_t at = 2;
    out.push_back(file[1]);
    while (at + 4 <= file.size() && file[at] == 0xff) {
        out.push_back(file[at + 1]);
        // Compressed data without a length follows the scan header, so the walk cannot step beyond
        // it.
        if (file[at + 1] == 0xda) break;
        // The length counts its own two bytes but not the two of the marker. A segment with length
        // 16 therefore takes 18 bytes.
        at += 2 + ((file[at + 2] << 8) | file[at + 3]);
    }
    return out;
}

TEST(PreviewImageJpeg, WritesBaselineJfif102WithoutUnitsOrRestarts) {
    auto capture = encode_jpeg(gradient(40, 24), 80);
    ASSERT_TRUE(capture.has_value()) << capture.error();
    EXPECT_EQ(capture->media_type, "image/jpeg");
    EXPECT_EQ(capture->width, 40u);
    EXPECT_EQ(capture->height, 24u);
    const auto file = from_base64(capture->base64);
    const auto markers = markers_of(file);
    ASSERT_GE(markers.size(), 3u);
    EXPECT_EQ(markers[0], 0xd8);  // SOI
    EXPECT_EQ(markers[1], 0xe0);  // APP0 right after it
    EXPECT_NE(std::find(markers.begin(), markers.end(), 0xc0), markers.end()) << "no SOF0";
    for (std::uint8_t m : markers) {
        EXPECT_FALSE(m == 0xc1 || m == 0xc2) << "not baseline";
        EXPECT_NE(m, 0xdd) << "restart interval";
    }
    // The file must end exactly on the EOI marker, with nothing after it.
    EXPECT_EQ(std::vector<std::uint8_t>(file.end() - 2, file.end()), (std::vector<std::uint8_t>{0xff, 0xd9}));
    // Looks through the whole file, since restart markers stand inside the scan data, which
    // markers_of does not enter. An 0xff data byte is followed there by a zero, so it does not
    // match by accident.
    for (std::size_t i = 0; i + 1 < file.size(); ++i)
        if (file[i] == 0xff) EXPECT_FALSE(file[i + 1] >= 0xd0 && file[i + 1] <= 0xd7) << "RST marker at " << i;

    const auto read = read_with_libjpeg(file);
    EXPECT_EQ(read.version_major, 1);
    EXPECT_EQ(read.version_minor, 2);
    // Unit 0 with 1 by 1 states only that pixels are square and claims no physical resolution.
    EXPECT_EQ(read.density_unit, 0);
    EXPECT_EQ(read.x_density, 1);
    EXPECT_EQ(read.y_density, 1);
    EXPECT_FALSE(read.progressive);
    EXPECT_EQ(read.width, 40u);
    EXPECT_EQ(read.height, 24u);
}

TEST(PreviewImageJpeg, SubsamplesChromaBelowQuality90) {
    struct Case {
        std::uint8_t quality;
        int luma;
    };
    // 89 and 90 are the two sides of the switch, 1 and 100 the ends of the range. Luma 2 beside
    // chroma 1 halves the chroma in both directions, so the 16 x 16 image keeps 8 x 8 chroma
    // samples; luma 1 keeps the full 16 x 16.
    for (const Case c : {Case{89, 2}, Case{90, 1}, Case{1, 2}, Case{100, 1}}) {
        auto capture = encode_jpeg(gradient(16, 16), c.quality);
        ASSERT_TRUE(capture.has_value()) << capture.error();
        const auto read = read_with_libjpeg(from_base64(capture->base64));
        EXPECT_EQ(read.samp[0][0], c.luma) << int(c.quality);
        EXPECT_EQ(read.samp[0][1], c.luma) << int(c.quality);
        for (int k = 1; k < 3; ++k) {
            EXPECT_EQ(read.samp[k][0], 1) << int(c.quality);
            EXPECT_EQ(read.samp[k][1], 1) << int(c.quality);
        }
    }
}

TEST(PreviewImageJpeg, ScalesTheAnnexKTablesByQuality) {
    // Luminance entry 0 is 16 and chrominance entry 0 is 17: at 80 the scale is 40,
    // (16*40+50)/100 = 6 and (17*40+50)/100 = 7; at 10 it is 500, 80 and 85.
    struct Case {
        std::uint8_t quality;
        std::uint8_t luma0, chroma0;
    };
    // From 50 up the scale is 200 - 2*quality, below that 5000/quality. At 100 it is 0, so
    // (0+50)/100 gives 0, which is raised to 1 because a divisor of 0 is not allowed.
    for (const Case c : {Case{80, 6, 7}, Case{10, 80, 85}, Case{100, 1, 1}}) {
        auto capture = encode_jpeg(gradient(8, 8), c.quality);
        ASSERT_TRUE(capture.has_value());
        const auto file = from_base64(capture->base64);
        std::vector<std::uint8_t> first;
        // Steps over the header segments up to the scan, with the same length rule as markers_of.
        for (std::size_t at = 2; at + 4 <= file.size() && file[at] == 0xff && file[at + 1] != 0xda;) {
            const std::size_t n = (file[at + 2] << 8) | file[at + 3];
            if (file[at + 1] == 0xdb)
                for (std::size_t p = at + 4; p < at + 2 + n; p += 65) first.push_back(file[p + 1]);
            at += 2 + n;
        }
        EXPECT_EQ(first, (std::vector<std::uint8_t>{c.luma0, c.chroma0})) << int(c.quality);
    }
}

TEST(PreviewImageJpeg, IgnoresAlpha) {
    // Fully transparent red must come out as plain red, not blended with a background or turned
    // black.
    auto capture = encode_jpeg(solid(16, 16, {255, 0, 0, 0}), 80);
    ASSERT_TRUE(capture.has_value()) << capture.error();
    const auto read = read_with_libjpeg(from_base64(capture->base64));
    ASSERT_EQ(read.rgb.size(), 16u * 16 * 3);
    for (std::size_t i = 0; i < read.rgb.size(); i += 3) {
        // The bounds leave room for the small errors of the colour conversion and the lossy
        // coding.
        EXPECT_GT(read.rgb[i], 240) << i;
        EXPECT_LT(read.rgb[i + 1], 16) << i;
        EXPECT_LT(read.rgb[i + 2], 16) << i;
    }
}

TEST(PreviewImageJpeg, RefusesASideAbove65535BeforeAnythingElse) {
    // No pixels at all: the size check comes first.
    for (auto [w, h] : {std::pair{65536u, 1u}, std::pair{1u, 65536u}}) {
        // A JPEG frame header stores each side in 16 bits, so 65535 is the largest it can hold.
        // Both orders are tried, so that width and height are each checked.
        auto capture = encode_jpeg(RgbaImage{{}, w, h}, 80);
        ASSERT_FALSE(capture.has_value());
        EXPECT_EQ(capture.error(), "the screenshot is too large for a JPEG");
    }
}

} // namespace
} // namespace preview
