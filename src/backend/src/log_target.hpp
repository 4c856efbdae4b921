#pragma once
// The target of the backend area's log lines.
#include <string_view>

namespace backend {

inline constexpr std::string_view log_target = "backend";

} // namespace backend
