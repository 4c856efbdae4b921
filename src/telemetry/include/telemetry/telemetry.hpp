// telemetry: the user's two consents (crash reports, usage) and this installation's
// install id, kept in "telemetry.json" in the data directory and read at most once per
// process; what the page is told (`state`); consent changes (`telemetry_set_blocking`);
// the page's error reports; and the start of crash reporting (`init`).
#pragma once

#include <gw_telemetry/telemetry.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

struct Settings {
    bool crash_reports = true;
    bool usage = false;
    std::string install_id;
    bool operator==(const Settings&) const = default;
};

struct UsageConfig {
    std::string key;
    std::string host;
    bool operator==(const UsageConfig&) const = default;
};

struct TelemetryState {
    bool crash_reports = false;
    bool usage = false;
    bool crash_reports_available = false;
    std::optional<UsageConfig> usage_config;
    std::string install_id;
    bool operator==(const TelemetryState&) const = default;
};

// The three settings fixed when the program is built, as given.
struct BuildSettings {
    std::string crash_report_endpoint;
    std::string analytics_key;
    std::string analytics_host;
};

inline constexpr std::string_view k_file_name = "telemetry.json";
// The most of telemetry.json that is read: it holds two booleans and an install id.
inline constexpr std::uint64_t k_max_file_bytes = 64 * 1024;
// Where the page sends usage data when the build names no analytics host.
inline constexpr std::string_view k_default_analytics_origin = "https://analytics.kestrafin.com";

// The copy of telemetry.json this process works with; empty until the first `settings`.
extern std::mutex SETTINGS_MUTEX;
extern std::optional<Settings> SETTINGS;

std::optional<gw_telemetry::Guard> init();
Settings settings();
[[nodiscard]] std::expected<void, std::string> save(const Settings& settings);
TelemetryState state();
[[nodiscard]] std::expected<TelemetryState, std::string> telemetry_set_blocking(std::optional<bool> crash_reports,
                                                                               std::optional<bool> usage);
void telemetry_report_error(std::string_view name, std::string_view message, std::optional<std::string_view> stack,
                            bool handled);

struct Frame {
    std::optional<std::string> function;
    std::string filename;
    std::uint64_t lineno = 0;
    std::uint64_t colno = 0;
    bool operator==(const Frame&) const = default;
};
// The frames the first 50 lines of a stack text give, in the text's order.
std::vector<Frame> report_error_lines(std::string_view stack);

namespace detail {
// Without Unicode white space at either end.
std::string trimmed(std::string_view text);
// The build settings (in the test program the environment may replace each of them).
BuildSettings build_settings();
std::filesystem::path settings_path();
std::filesystem::path crash_record_path();
// The file form: pretty, keys in field order, no final line feed.
std::string settings_text(const Settings& settings);
// The strict reader of the file form.
[[nodiscard]] std::expected<Settings, std::string> parse_settings(std::string_view text);
// Reads the file as the first `settings` does (keeping an unparsable one aside, drawing
// and writing a new install id when there is none); touches no cache. A file that cannot
// be read (a FIFO, a device, one over `k_max_file_bytes`: none is waited for or read on)
// gives the defaults with an install id for this process, and is left as it is.
Settings load(const std::filesystem::path& path);
// Writes the file form. Fails, writing nothing, where a file is that cannot be read.
[[nodiscard]] std::expected<void, std::string> save_to(const std::filesystem::path& path, const Settings& settings);
TelemetryState state_of(const Settings& settings, const BuildSettings& build);
// The crash-report event of a page error.
nlohmann::json report_event(std::string_view name, std::string_view message, std::optional<std::string_view> stack,
                            bool handled);
} // namespace detail

} // namespace telemetry
