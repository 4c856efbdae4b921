// Making private directories.
#include "gw_fs/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace gw_fs {

// Calls mkdir on each prefix from the top down, so a parent exists before its child, and takes
// EEXIST as success.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir) {
    auto os_error = [] {
        std::error_code code(errno, std::system_category());
        return IoError{code, code.message()};
    };
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // A trailing slash yields an empty last part, which needs no mkdir.
        if (part.empty() || part == "/") continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return std::unexpected(os_error());
    }
    // EEXIST is also reported for a plain file, so stat settles what dir is.
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error());
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(IoError{std::make_error_code(std::errc::not_a_directory), dir.string() + " is not a directory"});
    return {};
}

} // namespace gw_fs
