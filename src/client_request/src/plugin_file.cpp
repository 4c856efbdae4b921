// See plugin_file.hpp.
#include "plugin_file.hpp"

#include <gw_fs/write_atomic.hpp>
#include <json_store/json_file.hpp>

#include <core/log.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace client_request::detail {

bool is_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return {};
}

std::expected<void, std::string> keep_aside(const std::filesystem::path& path, std::string_view target,
                                            std::string_view message, std::string_view plugin) {
    auto aside = json_store::detail::keep_aside(path);
    if (!aside) return std::unexpected(aside.error().message);
    core::log::warn(target, message, {{"plugin", plugin}, {"copy", aside->string()}});
    return {};
}

std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes) {
    auto written = gw_fs::write_atomic(path, bytes, std::nullopt, gw_fs::Durability::durable);
    if (!written) return std::unexpected(written.error().message);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if ((st.st_mode & 0777) != 0600) return std::unexpected(path.string() + " did not retain mode 0600");
    return {};
}

} // namespace client_request::detail
