// The image steps every picture taken from a preview page goes through: decoding the PNG
// of a webview snapshot to RGBA, cutting out a rectangle of the page, shrinking so the
// longer side keeps within a limit, and encoding as PNG or JPEG into a `Capture`. Plain
// functions without state; callers run them on the blocking pool, never on the main
// thread. Errors are lower-case English texts the callers pass on unchanged.
#pragma once

#include "preview/rect.hpp"

#include "core/json_write.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace preview {

// 8-bit RGBA, straight alpha, rows top to bottom without padding:
// pixels.size() == width * height * 4.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// An encoded image: the whole file in standard base64 with padding, no line breaks.
struct Capture {
    std::string_view media_type;  // "image/png" or "image/jpeg"
    std::string base64;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// {"media_type", "base64", "width", "height"} in this order.
void write_json(core::json::Writer& w, const Capture& capture);
core::json::OrderedValue to_ordered_json(const Capture& capture);

// The longer side of a preview capture or an element pick at most.
inline constexpr std::uint32_t capture_limit = 1600;

inline constexpr std::string_view png_media_type = "image/png";
inline constexpr std::string_view jpeg_media_type = "image/jpeg";

// The bytes of a whole PNG file to RGBA. Fails with "snapshot PNG: " and the reader's
// description of the fault, or "snapshot PNG: unexpanded palette".
[[nodiscard]] std::expected<RgbaImage, std::string> decode(std::span<const std::uint8_t> png);

// The part of the image under `rect` (CSS pixels from the viewport's top-left corner),
// widened by `margin` on every side, at the scale image width / viewport width. Fails with
// "the page reported no viewport" or "the element is outside the visible page".
[[nodiscard]] std::expected<RgbaImage, std::string> crop_to(RgbaImage image, Rect rect, double viewport_width,
                                                            double viewport_height, double margin);

// The image shrunk, by averaging whole source pixels, so that its longer side is at most
// `limit`; unchanged when it already is.
[[nodiscard]] RgbaImage fit(RgbaImage image, std::uint32_t limit);

// A PNG of the image: IHDR, IDAT and IEND only, Sub filter on every row, the fastest
// deflate (stored blocks where they come out smaller).
[[nodiscard]] std::expected<Capture, std::string> encode(const RgbaImage& image);

// A baseline JFIF 1.02 JPEG at `quality` (1 to 100), 4:2:0 below 90 and 4:4:4 from 90 up;
// alpha is ignored. Fails with "the screenshot is too large for a JPEG" when a side is
// above 65535.
[[nodiscard]] std::expected<Capture, std::string> encode_jpeg(const RgbaImage& image, std::uint8_t quality);

} // namespace preview
