// `telemetry_status`, `telemetry_set` and `telemetry_report_error`: what the page is told
// about telemetry, its consent changes and its error reports.
#pragma once

#include "telemetry/telemetry.hpp"

#include <dispatch/command_dispatch.hpp>

namespace telemetry {

// {"crash_reports","usage","crash_reports_available","usage_config","install_id"}, compact.
kestrafin::ResultBody telemetry_settings_body(const TelemetryState& state);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace telemetry
