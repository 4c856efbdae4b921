// Reading the program's own files from the data directory, whatever sits at their path: a
// FIFO, a device or a file without end must neither block the reader nor grow it without
// bound. Only regular files are opened (links are followed to their target); a FIFO or a
// device is refused from its metadata without being opened, the check is repeated on the
// opened file, and the open never waits for a writer (O_NONBLOCK).
#pragma once

#include "gw_fs/write_atomic.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace gw_fs {

// The whole content of a regular file of at most `max_bytes` bytes. Fails with the
// operating system's error (ENOENT for a missing file, so that callers can tell it from
// an unreadable one; EISDIR "Is a directory" for a directory), "<path> is not a regular
// file" for anything else that is not a regular file, and "<path> is larger than <max>
// bytes" when it is, by its size or by what reading it gives. Blocking, but never on a
// writer.
[[nodiscard]] std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes);

// Opens a regular file for reading or writing in pieces: `flags` as for open(2) (O_CLOEXEC
// is added; O_CREAT creates it with `mode` less the umask when it is missing; with
// O_NOFOLLOW a link is refused, ELOOP "Too many levels of symbolic links", instead of
// followed). The same refusals as read_regular_file, without the size limit; the
// descriptor is the caller's to close, and blocking reads and writes on it behave as usual.
[[nodiscard]] std::expected<int, IoError> open_regular_file(const std::filesystem::path& path, int flags,
                                                            mode_t mode = 0666);

// For a writer about to replace or remove the file at `path`: fine when nothing is there
// or read_regular_file reads it, else that read's error. A file that cannot be read (a
// FIFO, a device, one over the limit, one the process may not read) gave the writer's
// record its defaults, so replacing it would lose what it holds unseen.
[[nodiscard]] std::expected<void, IoError> readable_or_missing(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes);

} // namespace gw_fs
