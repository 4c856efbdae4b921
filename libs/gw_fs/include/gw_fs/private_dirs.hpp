// Private directories: a directory and its missing parents made with mode 0700.
#pragma once

#include "gw_fs/write_atomic.hpp"

#include <expected>
#include <filesystem>

namespace gw_fs {

// Creates `dir` and every missing parent with mode 0700 (less the creation mask); existing
// directories are left as they are. Fails with the operating system's error, or when
// `dir` exists and is not a directory ("<dir> is not a directory").
[[nodiscard]] std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir);

} // namespace gw_fs
