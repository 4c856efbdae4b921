// Test helpers for the image steps: decoding the base64 of a capture back to bytes, and
// PNG files written with libpng in any colour type, depth and interlacing.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace preview::testing {

inline std::vector<std::uint8_t> from_base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) continue;
        bits = (bits << 6) | std::uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(std::uint8_t(bits >> count));
        }
    }
    return out;
}

struct PngFixture {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    int bit_depth = 8;
    bool interlaced = false;
    std::vector<std::uint8_t> samples;  // packed rows as the file stores them, no filter byte
    std::vector<png_color> palette;
    std::vector<std::uint8_t> trans;  // palette alpha
    std::optional<png_color_16> trans_colour;  // the transparent grey or RGB value
};

// The whole file, or nothing when libpng refused the fixture.
inline std::vector<std::uint8_t> write_png_fixture(const PngFixture& f) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        out.clear();
        return out;
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, f.width, f.height, f.bit_depth, f.color_type,
                 f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!f.palette.empty()) png_set_PLTE(png, info, f.palette.data(), int(f.palette.size()));
    if (!f.trans.empty()) png_set_tRNS(png, info, f.trans.data(), int(f.trans.size()), nullptr);
    if (f.trans_colour) png_set_tRNS(png, info, nullptr, 0, &*f.trans_colour);
    png_write_info(png, info);
    const std::size_t stride = f.samples.size() / f.height;
    std::vector<png_bytep> rows(f.height);
    for (std::uint32_t y = 0; y < f.height; ++y) rows[y] = const_cast<png_bytep>(f.samples.data() + y * stride);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace preview::testing
