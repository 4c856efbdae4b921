// Staged rollout admission: each installation keeps a fixed bucket from 0 to 99 in the
// file "update-bucket"; an update with a rollout percentage is offered only to buckets
// below it, unless the user asked for the check by hand.
#pragma once

#include <dispatch/command_dispatch.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rollout {

inline constexpr std::string_view bucket_file_name = "update-bucket";

// Whether an update with this rollout value (any JSON value, or none) may be taken. Only
// a JSON number limits admission; `manual` admits any positive rollout.
bool admits(const std::optional<nlohmann::json>& rollout, bool manual);
// The same rule for a given bucket.
bool admits_bucket(const std::optional<nlohmann::json>& rollout, bool manual, std::uint8_t bucket);

namespace bucket {

// Two bytes from the operating system's random source, or the source's error text.
using RandomSource = std::function<std::expected<std::array<std::uint8_t, 2>, std::string>()>;
RandomSource system_random();

// A bucket file's value: trimmed, an optional "+", decimal, below 100.
std::optional<std::uint8_t> parse(std::string_view text);

// The most of the bucket file that is read: a number below 100 between white space.
inline constexpr std::uint64_t max_file_bytes = 4096;

// Reads the bucket from `file`, or draws a new one and writes it there (failures are
// logged and the drawn bucket kept for this process). A file that cannot be read (a FIFO,
// a device or one over `max_file_bytes` included, none of which is waited for or read
// on) counts as no bucket and is replaced.
std::uint8_t load_or_draw(const std::filesystem::path& file, const RandomSource& random);

// "update-bucket" in the data directory.
std::filesystem::path bucket_file_path();

// This installation's bucket, decided once per process ("update-bucket" in the data
// directory).
std::uint8_t BUCKET();

} // namespace bucket

// The IPC command `update_rollout_admits` ("rollout": any JSON value or absent;
// "manual": a boolean, required) and its registration.
kestrafin::CommandOutcome update_rollout_admits(kestrafin::CommandCall& call);
[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace rollout
