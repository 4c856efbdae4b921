// The default window icon: a rounded square in the product colour with a transparent
// margin, 32 x 32 RGBA. The web build's "/favicon.png" carries the same pixels.
#include "context/generated_context.hpp"

#include <array>
#include <cstdint>

namespace context {

namespace {

constexpr int icon_size = 32;
constexpr int margin = 1;
constexpr int radius = 7;
constexpr std::array<std::uint8_t, 3> fill{0x2f, 0x6f, 0x5e};
constexpr std::array<std::uint8_t, 3> mark{0xf2, 0xf0, 0xea};

// Whether the pixel centre (x + 0.5, y + 0.5) lies inside the rounded square; in
// doubled coordinates so the arithmetic stays in integers.
constexpr bool inside(int x, int y) {
    const int lo = margin, hi = icon_size - margin;  // [lo, hi)
    if (x < lo || x >= hi || y < lo || y >= hi) return false;
    const int cx = 2 * x + 1, cy = 2 * y + 1;
    const int left = 2 * (lo + radius), right = 2 * (hi - radius);
    const int top = 2 * (lo + radius), bottom = 2 * (hi - radius);
    const int dx = cx < left ? left - cx : (cx > right ? cx - right : 0);
    const int dy = cy < top ? top - cy : (cy > bottom ? cy - bottom : 0);
    return dx * dx + dy * dy <= 4 * radius * radius;
}

// A light bar across the middle third, so the icon reads at small sizes.
constexpr bool in_mark(int x, int y) { return y >= 14 && y < 18 && x >= 9 && x < 23; }

constexpr std::array<std::uint8_t, icon_size * icon_size * 4> make_icon() {
    std::array<std::uint8_t, icon_size * icon_size * 4> px{};
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            const std::size_t i = static_cast<std::size_t>((y * icon_size + x) * 4);
            if (!inside(x, y)) continue;
            const auto& c = in_mark(x, y) ? mark : fill;
            px[i] = c[0];
            px[i + 1] = c[1];
            px[i + 2] = c[2];
            px[i + 3] = 0xff;
        }
    }
    return px;
}

constexpr auto icon_pixels = make_icon();
static_assert(icon_pixels.size() == 4096);

} // namespace

webshell::Icon default_window_icon() {
    return webshell::Icon{std::span<const std::uint8_t>(icon_pixels.data(), icon_pixels.size()), icon_size, icon_size};
}

} // namespace context
