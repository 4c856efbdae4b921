// Whether a path names a file that has an execute bit, as a command search sees it.
#pragma once

#include <filesystem>

namespace gw_sys::unix::fs {

// True for a regular file (symbolic links followed) with any of the execute bits 0111
// set. Every error (missing, no permission to look) reads as false. It does not ask
// whether the current user may execute it.
[[nodiscard]] bool is_executable_file(const std::filesystem::path& path);

} // namespace gw_sys::unix::fs
