// mkdir with 0700 followed by an explicit chmod, since the creation mask can narrow the
// mode given to mkdir (and a test or a caller may run under any mask).
#include "gw_sys/unix/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace gw_sys::unix::fs {

std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& path) {
    int rc;
    do {
        rc = ::mkdir(path.c_str(), 0700);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    do {
        rc = ::chmod(path.c_str(), 0700);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

} // namespace gw_sys::unix::fs
