// The start of crash reporting, with the program's version as the release.
#include "telemetry/telemetry.hpp"

#include <context/generated_context.hpp>

namespace telemetry {

// Starts crash reporting from the build's endpoint and the stored settings, and returns nothing
// when the endpoint is blank. That check comes before `settings()`, so such a build neither reads
// nor creates telemetry.json here.
std::optional<gw_telemetry::Guard> init() {
    BuildSettings build = detail::build_settings();
    if (detail::trimmed(build.crash_report_endpoint).empty()) return std::nullopt;
    Settings current = settings();
    gw_telemetry::TelemetryOptions options;
    options.release = "kestrafin-app@" + std::string(context::version());
    options.install_id = current.install_id;
    options.endpoint = build.crash_report_endpoint;
    options.environment = "production";
    options.crash_reports = current.crash_reports;
    options.crash_record = detail::crash_record_path();
    return gw_telemetry::init(std::move(options));
}

} // namespace telemetry
