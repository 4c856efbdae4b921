// Reading a Rect from the page's JSON.
#include "preview/rect.hpp"

namespace preview {

// All four numbers are required and other keys are ignored. Only presence and form are checked
// here: no range or sign test is made on the values.
core::json::Result<Rect> read_json(const core::json::Value& value, core::json::Tag<Rect>) {
    namespace json = core::json;
    Rect out;
    auto read = json::read_record(value, "Rect",
                                  {json::required("x", out.x), json::required("y", out.y),
                                   json::required("width", out.width), json::required("height", out.height)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return out;
}

} // namespace preview
