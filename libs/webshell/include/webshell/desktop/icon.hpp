// Window icons: raw RGBA pixels checked once when the icon is made, kept in a small
// record and turned into a GDK pixbuf when GTK needs one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

namespace webshell::icon {

// Why an icon cannot be made from the bytes given.
struct BadIcon {
    enum class Kind : std::uint8_t {
        ByteCountNotDivisibleBy4,
        DimensionsVsPixelCount,
        DimensionsZero,
        DimensionsMultiplyOverflow,
        OsError,
    };
    Kind kind = Kind::OsError;
    std::uint64_t byte_count = 0;
    std::uint32_t width = 0, height = 0;
    std::uint64_t pixel_count = 0, width_x_height = 0;
    std::string os_error;

    std::string message() const;
};

// RGBA, 8 bits per channel, rows top to bottom.
struct PlatformIcon {
    std::vector<std::uint8_t> bytes;
    std::int32_t width = 0, height = 0, row_stride = 0;

    // Checks the bytes against the dimensions (rows packed, stride width * 4).
    static std::expected<PlatformIcon, BadIcon> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                          std::uint32_t height);
};

// A pixbuf that owns the icon's bytes from now on (one reference for the caller), or
// nullptr when the record breaks the conversion's preconditions: width, height and stride
// above 0 and at least (height - 1) * stride + width * 4 bytes.
GdkPixbuf* to_pixbuf(PlatformIcon icon);

} // namespace webshell::icon
