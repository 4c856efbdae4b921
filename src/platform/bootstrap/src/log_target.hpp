#pragma once
// The target of the bootstrap's log lines.
#include <string_view>

namespace platform::unix::bootstrap {

inline constexpr std::string_view k_target = "platform::unix::bootstrap";

} // namespace platform::unix::bootstrap
