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

// "state.json" in `dir`; the default state for a missing, unreadable or unusable file.
[[nodiscard]] State read_state(const std::filesystem::path& dir);
// The compact text: "active", "pending", "previous", "trial", "bad".
[[nodiscard]] std::string state_json(const State& state);
// Replaces "state.json" (durably), creating `dir` first.
[[nodiscard]] std::expected<void, gw_fs::IoError> write_state(const std::filesystem::path& dir, const State& state);

// "<dir>/bundles/<build>.json"
[[nodiscard]] std::filesystem::path manifest_path(const std::filesystem::path& dir, std::uint64_t build);
// The listing of `build`; none when it is missing, unreadable or does not parse.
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
