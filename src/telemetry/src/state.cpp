// What the page is told, consent changes and the start of crash reporting.
#include "telemetry/telemetry.hpp"

#include <cstdlib>

namespace telemetry {

namespace detail {

// Builds what the page is told about telemetry from two inputs, the stored settings and the
// build's own values, and applies changes of consent. state_of only combines the two, state feeds
// it the current ones, and telemetry_set_blocking saves to the file, then sets the reporting flag,
// then the cache, and answers with state so that the reply shows what is now cached. Build values
// are trimmed first, so one made of blanks counts as absent.
std::string trimmed(std::string_view text) {
    static constexpr std::string_view k_spaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80"};
    // One pass follows the table's order, so a cut can expose a space that was already tried:
    // "\n\tk" loses "\n" in the first pass and "\t" in the second, and a third that cuts nothing
    // ends the loop.
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view space : k_spaces) {
            if (text.starts_with(space)) text.remove_prefix(space.size()), cut = true;
            if (text.ends_with(space)) text.remove_suffix(space.size()), cut = true;
        }
    }
    return std::string(text);
}

} // namespace detail

namespace {

using detail::trimmed;

} // namespace

namespace detail {

TelemetryState state_of(const Settings& settings, const BuildSettings& build) {
    TelemetryState out;
    out.crash_reports = settings.crash_reports;
    out.usage = settings.usage;
    out.crash_reports_available = !trimmed(build.crash_report_endpoint).empty();
    if (std::string key = trimmed(build.analytics_key); !key.empty()) {
        std::string host = trimmed(build.analytics_host);
        while (!host.empty() && host.back() == '/') host.pop_back();
        // Checked after the slashes are gone, so a host of "///" gets the default too.
        if (host.empty()) host = k_default_analytics_origin;
        out.usage_config = UsageConfig{std::move(key), std::move(host)};
    }
    out.install_id = settings.install_id;
    return out;
}

} // namespace detail

TelemetryState state() { return detail::state_of(settings(), detail::build_settings()); }

std::expected<TelemetryState, std::string> telemetry_set_blocking(std::optional<bool> crash_reports,
                                                                 std::optional<bool> usage) {
    // Serialises consent changes; taken before SETTINGS_MUTEX, which `settings` takes and
    // releases, and never requested while that is held.
    static std::mutex WRITE;
    std::lock_guard write(WRITE);
    Settings copy = settings();
    if (crash_reports) copy.crash_reports = *crash_reports;
    if (usage) copy.usage = *usage;
    // Leaving here keeps flag and cache at the old consent when the file could not be written.
    if (auto saved = save(copy); !saved) return std::unexpected(saved.error());
    gw_telemetry::set_enabled(copy.crash_reports);
    {
        // The block ends before state() is called, which takes this non-recursive mutex again
        // through settings().
        std::lock_guard lock(SETTINGS_MUTEX);
        SETTINGS = copy;
    }
    return state();
}

} // namespace telemetry
