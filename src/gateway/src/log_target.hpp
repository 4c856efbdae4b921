#pragma once
// The target of the gateway area's log lines.
#include <string_view>

namespace gateway {

inline constexpr std::string_view k_target = "gateway";

} // namespace gateway
