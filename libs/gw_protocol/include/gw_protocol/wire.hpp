// Which gateway methods only read, so that a page that goes away or cancels may give
// them up (and the daemon is told to stop with "rpc.cancel").
#pragma once

#include <string_view>

namespace gw_protocol::wire {

// True exactly for the fixed set of read-only methods; the match is byte for byte and
// case-sensitive. Never allocates.
[[nodiscard]] bool is_cancellable_read(std::string_view method) noexcept;

} // namespace gw_protocol::wire
