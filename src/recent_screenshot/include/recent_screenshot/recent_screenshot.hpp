// The newest screenshot written in the last 30 seconds in this computer's screenshot
// folders. A first call only names it; a second call that names it again gets its bytes
// as base64, but only while it is still the newest recent screenshot, unchanged to the
// nanosecond. The file-system work runs on the blocking pool.
#pragma once

#include "dispatch/command_dispatch.hpp"

#include "core/json_write.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recent_screenshot {

inline constexpr std::chrono::seconds recent_window{30};
inline constexpr std::uint64_t size_limit = 20ull * 1024 * 1024;
inline constexpr std::string_view read_failed_prefix = "Couldn\u2019t read recent screenshot: ";

// Wall-clock times as nanoseconds since the Unix epoch (negative before it).
using Time = std::chrono::nanoseconds;

// Whether the name, lower-cased by the full Unicode rules, starts with "screenshot",
// "screen shot" or "screencapture". The name must be UTF-8.
[[nodiscard]] bool screenshot_name(std::string_view name);

// By the last component's extension, ASCII-lowercased: "image/png", "image/jpeg" (jpg,
// jpeg) or "image/webp"; none for anything else or no extension.
[[nodiscard]] std::optional<std::string_view> media_type(const std::filesystem::path& path);

struct Candidate {
    std::filesystem::path path;
    Time modified{};
};

// The newest candidate of all the folders, in their order (the last met among equal
// times); unreadable folders and entries are skipped.
[[nodiscard]] std::optional<Candidate> latest_in(const std::vector<std::filesystem::path>& folders, Time now);

// Whole milliseconds since the epoch; 0 for a time before it.
[[nodiscard]] std::uint64_t modified_at_ms(Time modified);

// The file's bytes, at most `limit` of them (reading stops there, whatever follows);
// the system's error on a failure.
[[nodiscard]] std::expected<std::string, std::error_code> read_at_most(const std::filesystem::path& path,
                                                                       std::size_t limit);

struct Found {
    std::string name;
    std::string_view media_type;
    std::optional<std::string> base64;  // only in the reply to a second call
    std::uint64_t modified_at_ms = 0;
};
// {"name", "media_type", "base64" when present, "modified_at_ms"}.
void write_json(core::json::Writer& w, const Found& found);

// One call's work, blocking. Without `name` a first call; with it a second. Fails only
// when the file cannot be read, with read_failed_prefix and the system's text.
[[nodiscard]] std::expected<std::optional<Found>, std::string> lookup(const std::vector<std::filesystem::path>& folders,
                                                                      Time now, const std::optional<std::string>& name,
                                                                      std::optional<std::uint64_t> modified_at_ms);

// The current wall-clock time.
[[nodiscard]] Time now();

asio::awaitable<kestrafin::CommandOutcome> recent_screenshot_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace recent_screenshot
