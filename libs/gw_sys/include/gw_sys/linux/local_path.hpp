// Whether a path lies on a local file system, as opposed to a network or remote one.
#pragma once

#include <cstdint>
#include <filesystem>

namespace gw_sys::linux {

// False on NFS, SMB, SMB2, CIFS, AFS, Coda, 9P and Ceph, and when statfs fails or the path
// holds a NUL byte; true otherwise.
[[nodiscard]] bool is_local_path(const std::filesystem::path& path);

namespace detail {
// Whether the low 32 bits of a statfs type number name a network or remote file system.
[[nodiscard]] bool is_remote_file_system(std::uint64_t type);
} // namespace detail

} // namespace gw_sys::linux
