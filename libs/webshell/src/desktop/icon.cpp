/*
 * Checks raw RGBA pixels against their dimensions and turns them into a GdkPixbuf. The work has
 * two steps: from_rgba validates and takes over the bytes, giving either an icon or a BadIcon with
 * the numbers its message needs, and to_pixbuf then hands those bytes to GDK without copying them.
 * The second step checks the layout again, as an icon's fields can be set directly.
 */
#include "webshell/desktop/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fmt/format.h>

#include <limits>

namespace webshell::icon {

std::string BadIcon::message() const {
    switch (kind) {
    case Kind::ByteCountNotDivisibleBy4:
        return fmt::format("The length of the `rgba` argument ({}) isn't divisible by 4, making it impossible to "
                           "interpret as 32bpp RGBA pixels.",
                           byte_count);
    case Kind::DimensionsVsPixelCount:
        return fmt::format("The specified dimensions ({}x{}) don't match the number of pixels supplied by the "
                           "`rgba` argument ({}). For those dimensions, the expected pixel count is {}.",
                           width, height, pixel_count, width_x_height);
    case Kind::DimensionsZero:
        return fmt::format("The specified dimensions ({}x{}) must be greater than zero.", width, height);
    case Kind::DimensionsMultiplyOverflow:
        return fmt::format("The specified dimensions multiplication has overflowed ({}x{}).", width, height);
    case Kind::OsError:
        return fmt::format("OS error when instantiating the icon: {}", os_error);
    }
    // Reached only if kind holds a value outside the enumeration.
    return {};
}

std::expected<PlatformIcon, BadIcon> PlatformIcon::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                             std::uint32_t height) {
    BadIcon bad;
    // Filled in before the checks, so every early return carries them.
    bad.byte_count = rgba.size();
    bad.width = width;
    bad.height = height;
    if (rgba.size() % 4 != 0) {
        bad.kind = BadIcon::Kind::ByteCountNotDivisibleBy4;
        return std::unexpected(bad);
    }
    // Must be caught by itself: an empty buffer with a zero dimension would pass the later count
    // check as 0 == 0.
    if (width == 0 || height == 0) {
        bad.kind = BadIcon::Kind::DimensionsZero;
        return std::unexpected(bad);
    }
    // Widened to 64 bits so the product cannot wrap: 65536 x 65536 gives 4294967296, one above the
    // 32-bit limit, and is refused.
    const std::uint64_t product = std::uint64_t(width) * height;
    if (product > std::numeric_limits<std::uint32_t>::max()) {
        bad.kind = BadIcon::Kind::DimensionsMultiplyOverflow;
        return std::unexpected(bad);
    }
    const std::uint64_t pixels = rgba.size() / 4;
    // For example, 12 bytes are 3 pixels, which a 2x2 icon, expecting 4, refuses.
    if (pixels != product) {
        bad.kind = BadIcon::Kind::DimensionsVsPixelCount;
        bad.pixel_count = pixels;
        bad.width_x_height = product;
        return std::unexpected(bad);
    }
    // A pixbuf measures in int: a row of more than INT_MAX bytes cannot be one.
    constexpr std::uint64_t int_max = std::numeric_limits<std::int32_t>::max();
    // The widest row that passes is 536870911 pixels, or 2147483644 bytes. This also keeps the
    // narrowing casts and the 32-bit width * 4 below from overflowing.
    if (std::uint64_t(width) * 4 > int_max || height > int_max) {
        bad.kind = BadIcon::Kind::OsError;
        bad.os_error = fmt::format("an icon of {}x{} pixels is too large for a pixbuf", width, height);
        return std::unexpected(bad);
    }
    PlatformIcon icon;
    icon.bytes = std::move(rgba);
    icon.width = static_cast<std::int32_t>(width);
    icon.height = static_cast<std::int32_t>(height);
    icon.row_stride = static_cast<std::int32_t>(width * 4);
    return icon;
}

// Returns null for a layout that does not fit its bytes; otherwise the caller owns the new
// reference.
GdkPixbuf* to_pixbuf(PlatformIcon icon) {
    if (icon.width <= 0 || icon.height <= 0 || icon.row_stride <= 0) return nullptr;
    // Every row must hold its width * 4 bytes, and the bytes must reach the last row's end.
    if (std::int64_t(icon.row_stride) < std::int64_t(icon.width) * 4) return nullptr;
    // The last row needs no padding: width 3, height 2 and stride 16 need 16 + 12 = 28 bytes, not
    // 32.
    const std::uint64_t needed = std::uint64_t(icon.height - 1) * std::uint64_t(icon.row_stride) + std::uint64_t(icon.width) * 4;
    if (icon.bytes.size() < needed) return nullptr;
    // The pixbuf only borrows its pixels, so the vector moves to the heap and the destroy callback
    // deletes it along with the pixbuf.
    auto* owned = new std::vector<std::uint8_t>(std::move(icon.bytes));
    return gdk_pixbuf_new_from_data(
        owned->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.row_stride,
        [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned);
}

} // namespace webshell::icon
