// Atomic file replacement: a reader of the target sees either the old content or the
// whole new content, and a crash leaves at most a stray ".tmp" file beside the target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace gw_fs {

// A failed file operation: the operating-system error (or, for this library's own
// failures, the nearest generic one) and the text shown for it.
struct IoError {
    std::error_code code;
    std::string message;

    const std::string& text() const { return message; }
    bool operator==(const IoError&) const = default;
};

// Whether the data (and the rename) must be on disk before the call returns.
enum class Durability : std::uint8_t { buffered, durable };

// Replaces the file at `target` with `content` (may be empty). The temporary file is
// created in the target's directory, which must exist. `mode` (permission bits, such as
// 0644) is set on the new file before anything is written; without one the file ends
// with 0600 less the bits the file-creation mask removes. Blocking.
// Fails with the operating system's error, or with "too many temporary files exist" /
// "failed to write whole buffer", followed by " at path " and the quoted path where the
// failure concerns one.
[[nodiscard]] std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                                        std::string_view content,
                                                        std::optional<mode_t> mode,
                                                        Durability durability);

[[nodiscard]] std::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> content,
                                                        std::optional<mode_t> mode,
                                                        Durability durability);

// Creates the directories missing above `target` (as `mkdir -p` does, modes 0777 less the
// creation mask), so that a file can be written there: whoever writes a file under the
// program's data directory creates what is missing. Nothing to do for a bare file name.
// Fails with the operating system's error.
[[nodiscard]] std::expected<void, IoError> create_parent_dirs(const std::filesystem::path& target);

namespace detail {

// The temporary-name drawing, replaceable so tests can force collisions. It is called
// with the attempt number (0-based) and returns the file name to try.
using TempNameSource = std::function<std::string(std::uint32_t attempt)>;

// How many temporary names are tried before giving up.
inline constexpr std::uint32_t max_temp_name_attempts = 65'536;

[[nodiscard]] std::expected<void, IoError> write_atomic_with_names(const std::filesystem::path& target,
                                                                   std::string_view content,
                                                                   std::optional<mode_t> mode,
                                                                   Durability durability,
                                                                   const TempNameSource& names);

// The default source: ".tmp" followed by six letters or digits.
TempNameSource random_temp_names();

} // namespace detail
} // namespace gw_fs
