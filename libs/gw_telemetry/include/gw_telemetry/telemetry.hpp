// Crash reporting for the program: the local names a report must not carry, the
// scrubbers every event passes through, the consent flags the event hook reads, the
// install id and `init`, which starts the process-wide crash-report client.
#pragma once

#include "gw_telemetry/client.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gw_telemetry {

struct LocalNames {
    std::optional<std::string> home;
    std::optional<std::string> user;
    std::optional<std::string> host;

    // The home directory (HOME, else the account database) and the kernel's node name.
    static LocalNames detect();
    // The same rules over given platform answers (bytes that are not UTF-8 become U+FFFD).
    static LocalNames from(std::optional<std::string_view> home_dir, std::optional<std::string_view> node_name);
    bool operator==(const LocalNames&) const = default;
};

struct TelemetryOptions {
    std::string release;
    std::string install_id;
    std::string endpoint;
    std::string environment;
    bool crash_reports = false;
    // Where a fatal signal leaves its crash record, and where the next `init` looks for
    // one; empty keeps no record.
    std::filesystem::path crash_record;
};

// Keeps the process-wide client; dropping it flushes for at most 2 s and closes it.
class Guard {
public:
    explicit Guard(std::shared_ptr<Client> client);
    ~Guard();
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;

private:
    std::shared_ptr<Client> m_client;
};

inline constexpr std::chrono::milliseconds k_guard_flush_limit{2000};
// The most of a crash record that is read: a signal line and at most 64 addresses.
inline constexpr std::uint64_t k_max_crash_record_bytes = 64 * 1024;
// The custom context in which the client records the build toolchain; it passes unscrubbed.
inline constexpr std::string_view k_toolchain_context = "toolchain";

[[nodiscard]] std::optional<Guard> init(TelemetryOptions options);

nlohmann::json scrub_event(nlohmann::json event);
std::string scrub_text(std::string_view text);
std::string new_install_id();
void set_enabled(bool enabled);
bool reporting_enabled();

// The two hooks given to the client.
std::optional<nlohmann::json> event_hook(nlohmann::json event);
std::optional<nlohmann::json> breadcrumb_hook(nlohmann::json breadcrumb);

namespace detail {
// The scrubbers over given names (and install id), as the process-wide ones use them.
std::string scrub_word(std::string_view word, const LocalNames& names);
std::string scrub_text(std::string_view text, const LocalNames& names);
std::string relative_source(std::string_view path);
void scrub_stack(nlohmann::json& stacktrace, const LocalNames& names);
nlohmann::json scrub_event(nlohmann::json event, const LocalNames& names, const std::optional<std::string>& install_id);
// Turns a crash record's text into the event it reports; none when it does not read.
std::optional<nlohmann::json> crash_record_event(std::string_view record);
} // namespace detail

} // namespace gw_telemetry
