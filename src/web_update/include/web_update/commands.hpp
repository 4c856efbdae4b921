// The page's web-bundle commands: `web_update_status` (answered on the spot),
// `web_update_check` ("manual": optional boolean), `web_update_apply` and
// `web_update_booted`. Failures are bare texts; with updates off they answer the off
// report, false and null without touching the network or the disk.
#pragma once

#include <dispatch/command_dispatch.hpp>

#include <expected>
#include <string>

namespace web_update {

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace web_update
