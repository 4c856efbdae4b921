// Whole-file reads and opens that take only regular files and never wait for a writer.
#include "gw_fs/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace gw_fs {
namespace {

IoError os_error(int err) {
    std::error_code code(err, std::system_category());
    return IoError{code, code.message()};
}

// Refuses what is not a regular file: a directory or (not followed) a link with the
// system's own error, anything else (FIFO, socket, device) with a text that names the path.
std::expected<void, IoError> regular(const struct stat& st, const std::filesystem::path& path) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    if (S_ISLNK(st.st_mode)) return std::unexpected(os_error(ELOOP));
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), path.string() + " is not a regular file"});
}

IoError too_large(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return IoError{std::make_error_code(std::errc::file_too_large),
                   path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"};
}

struct Closer {
    int fd = -1;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Opens without waiting (O_NONBLOCK) after the metadata said it is a regular file (or, with
// O_CREAT, that nothing is there), then checks the opened file itself: what was checked
// may have been replaced in between. `st` ends as the opened file's.
std::expected<int, IoError> open_checked(const std::filesystem::path& path, int flags, mode_t mode,
                                         std::optional<std::uint64_t> max_bytes, struct stat& st) {
    const int looked = (flags & O_NOFOLLOW) ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (looked != 0) {
        if (errno != ENOENT || !(flags & O_CREAT)) return std::unexpected(os_error(errno));
    } else {
        if (auto kind = regular(st, path); !kind) return std::unexpected(std::move(kind).error());
        if (max_bytes && static_cast<std::uint64_t>(st.st_size) > *max_bytes) return std::unexpected(too_large(path, *max_bytes));
    }
    Closer file;
    do {
        file.fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) return std::unexpected(os_error(errno));
    if (::fstat(file.fd, &st) != 0) return std::unexpected(os_error(errno));
    if (auto kind = regular(st, path); !kind) return std::unexpected(std::move(kind).error());
    if (max_bytes && static_cast<std::uint64_t>(st.st_size) > *max_bytes) return std::unexpected(too_large(path, *max_bytes));
    if (!(flags & O_NONBLOCK)) {
        int status = ::fcntl(file.fd, F_GETFL);
        if (status < 0 || ::fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK) < 0) return std::unexpected(os_error(errno));
    }
    return file.release();
}

} // namespace

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    struct stat st{};
    auto opened = open_checked(path, O_RDONLY, 0, max_bytes, st);
    if (!opened) return std::unexpected(std::move(opened).error());
    Closer file{*opened};
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, max_bytes)));
    // A file may say less than it gives (one still being written, one of a file system
    // that does not know its size): the limit holds for what is read, not for what was said.
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large(path, max_bytes));
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::expected<int, IoError> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
    struct stat st{};
    return open_checked(path, flags, mode, std::nullopt, st);
}

std::expected<void, IoError> readable_or_missing(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto read = read_regular_file(path, max_bytes);
    if (!read && read.error().code != std::errc::no_such_file_or_directory) return std::unexpected(std::move(read).error());
    return {};
}

} // namespace gw_fs
