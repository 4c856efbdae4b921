// The bundle store: "state.json" (which build runs, waits, ran before, is on trial, must
// never be taken), one listing per build under "bundles" and each file once under its
// digest in "files". Everything here blocks: callers run it on the blocking pool.
#pragma once

#include "web_update/manifest.hpp"

#include <gw_fs/write_atomic.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web_update {

struct State {
    std::optional<std::uint64_t> active;
    std::optional<std::uint64_t> pending;
    std::optional<std::uint64_t> previous;
    bool trial = false;
    std::vector<std::uint64_t> bad;
    bool operator==(const State&) const = default;
};

// The most of "state.json" that is read: five fields and the list of bad builds.
inline constexpr std::uint64_t k_max_state_bytes = 1u << 20;
// The most of a listing that is read: the signed manifest (at most 4 MiB, `envelope_cap`)
// with a recorded time for each file.
inline constexpr std::uint64_t k_max_listing_bytes = 16u << 20;

// The content of "state.json": one object, "trial" and "bad" required, the three builds
// optional or null, unknown keys skipped; none for anything else (a key given twice, a
// wrong type, text after the object).
[[nodiscard]] std::optional<State> parse_state(std::string_view text);
// "state.json" in `dir`; the default state for a missing, unreadable or unusable file. A
// FIFO, a device or a file over `k_max_state_bytes` is unreadable, and is neither waited
// for nor read on.
[[nodiscard]] State read_state(const std::filesystem::path& dir);
// The compact text: "active", "pending", "previous", "trial", "bad".
[[nodiscard]] std::string state_json(const State& state);
// Replaces "state.json" (durably), creating `dir` first. Fails, writing nothing, when a
// "state.json" is there that cannot be read ("state.json: <why>").
[[nodiscard]] std::expected<void, gw_fs::IoError> write_state(const std::filesystem::path& dir, const State& state);

// "<dir>/bundles/<build>.json"
[[nodiscard]] std::filesystem::path manifest_path(const std::filesystem::path& dir, std::uint64_t build);
// The listing of `build`; none when it is missing, unreadable (a FIFO, a device or over
// `k_max_listing_bytes` included) or does not parse.
[[nodiscard]] std::optional<Active> read_listing(const std::filesystem::path& dir, std::uint64_t build);
// "<dir>/files/<sha256>"
[[nodiscard]] std::filesystem::path store_file(const std::filesystem::path& dir, std::string_view sha256);

// The modification time of `path` (following links), if it can be read.
[[nodiscard]] std::optional<FileTime> modified_time(const std::filesystem::path& path);
// SHA-256 in lowercase hex.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Whether the store file holds exactly the entry's bytes. Without `rehash`, a regular file
// of the right size whose modification time equals the recorded one passes unread.
[[nodiscard]] bool cached_file_matches(const std::filesystem::path& path, const FileEntry& entry, bool rehash);

// The listing of `build` when the build is complete and fit to run beside `builtin`;
// refreshes the recorded modification times (a best-effort rewrite of the listing).
[[nodiscard]] std::expected<Active, std::string> load(const std::filesystem::path& dir, std::uint64_t build,
                                                      const Stamp& builtin, bool rehash);

} // namespace web_update
