// The seven ports commands on the IPC dispatcher: `ports_set_machines`, `ports_open`,
// `ports_tag`, `ports_close`, `ports_list` (with its long poll), `ports_holders` and
// `ports_claim`.
#pragma once

#include "ports/port_forwards.hpp"

#include <dispatch/command_dispatch.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ports {

// The listing, after waiting up to `wait_ms` (capped by the state's timing, 25 s in the
// program) for the revision to differ from `since`; no `since`, no wait. Running out is
// no failure.
[[nodiscard]] asio::awaitable<PortsList> list_after(PortForwards& state, std::optional<std::uint64_t> since,
                                                    std::optional<std::uint32_t> wait_ms);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace ports
