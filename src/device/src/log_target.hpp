#pragma once
// The target of the device area's log lines.
#include <string_view>

namespace device {

inline constexpr std::string_view log_target = "device";

} // namespace device
