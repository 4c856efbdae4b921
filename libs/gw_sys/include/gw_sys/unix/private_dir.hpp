// Directories that only the current user may enter (mode 0700), whatever the process's
// file-creation mask.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace gw_sys::unix::fs {

// Creates the directory `path` (its last component only: the parent must exist) with
// mode 0700. Fails with the operating system's error of mkdir, such as "File exists"
// for an existing directory (whose mode is left alone), or of the following chmod, after
// which the directory stays created. Blocking.
[[nodiscard]] std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& path);

} // namespace gw_sys::unix::fs
