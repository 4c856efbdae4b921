// Whether a URL host names this computer's loopback interface, for the browser agent's
// origin checks.
#pragma once

#include <string_view>

namespace gw_protocol::browser {

// True only for "localhost", "127.0.0.1" and "::1" (brackets and ASCII case ignored).
[[nodiscard]] bool is_loopback_host(std::string_view host) noexcept;

} // namespace gw_protocol::browser
