// Rect: a rectangle in logical (CSS) pixels from the top-left corner of a reference area
// (the main window's content area for the pane commands, a page's viewport for the picker
// and the image steps).
#pragma once

#include "core/json_read.hpp"

#include <algorithm>

namespace preview {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const Rect&) const = default;

    // The rectangle as it is applied to a webview: width and height at least 1, x and y
    // unchanged. What is stored keeps the values received.
    Rect applied() const { return Rect{x, y, std::max(width, 1.0), std::max(height, 1.0)}; }
};

// The default rectangle of a page made before any dock.
inline constexpr Rect default_rect{0, 0, 1024, 720};

// An object with the numbers "x", "y", "width" and "height", all four required, integers
// taken as numbers, other keys ignored; a four-element array [x, y, width, height] is read
// too. Fails with the reader's text ("missing field `width`", "invalid type: string
// \"a\", expected f64").
[[nodiscard]] core::json::Result<Rect> read_json(const core::json::Value& value, core::json::Tag<Rect>);

} // namespace preview
