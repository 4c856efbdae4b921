#pragma once
// The target of the preview area's log lines.
#include <string_view>

namespace preview {

inline constexpr std::string_view log_target = "preview";

} // namespace preview
