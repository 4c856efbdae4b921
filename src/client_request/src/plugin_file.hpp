// File steps shared by the per-plugin secret and connection stores: removal that only
// forgives a missing file, keeping an unusable file aside before it is replaced, and the
// atomic write that must end with mode 0600.
#pragma once

#include <at_rest/protector.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace client_request::detail {

// Whether a regular file (not followed through a link) is at the path.
bool is_regular_file(const std::filesystem::path& path);

// Removes the file; a missing one is fine. Fails with the system's text.
[[nodiscard]] std::expected<void, std::string> remove_file(const std::filesystem::path& path);

// Keeps the file's bytes, sealed whole under `key` (entry `at_rest::k_aside_entry`, so the
// copy holds no plain value of an older version), in the first free "<name>.unparsable"
// (then ".unparsable.2", ...) beside it, created exclusively with mode 0600 and synced, and
// logs at warn level `message` with the plugin and the copy.
[[nodiscard]] std::expected<void, std::string> keep_aside(const std::filesystem::path& path, const at_rest::Key& key,
                                                          at_rest::FileKind kind, std::string_view target,
                                                          std::string_view message, std::string_view plugin);

// Replaces the file through a durable atomic write and checks, without following a link,
// that it ended with exactly mode 0600 ("<path> did not retain mode 0600").
[[nodiscard]] std::expected<void, std::string> write_private(const std::filesystem::path& path,
                                                             std::string_view bytes);

} // namespace client_request::detail
