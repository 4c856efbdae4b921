#pragma once
// The target of the port forwards' log lines.
#include <string_view>

namespace gw_net::forward {

inline constexpr std::string_view k_target = "gw_net::forward";

} // namespace gw_net::forward
