#pragma once
// The target of the machine list's log lines.
#include <string_view>

namespace machines {

inline constexpr std::string_view log_target = "machines";

} // namespace machines
