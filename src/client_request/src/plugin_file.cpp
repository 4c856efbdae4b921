// See plugin_file.hpp.
#include "plugin_file.hpp"

#include <gw_fs/write_atomic.hpp>
#include <json_store/json_file.hpp>

#include <core/log.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace client_request::detail {

// The error code is given so that a failed lookup, such as a missing parent directory, comes back
// as false rather than as an exception. A link is judged as a link, so one that points at a
// regular file is also false.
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

std::expected<void, std::string> keep_aside(const std::filesystem::path& path, const at_rest::Key& key,
                                            at_rest::FileKind kind, std::string_view target, std::string_view message,
                                            std::string_view plugin) {
    // Both ways of having no bytes end here: an unreadable file gives the reader's own text, a
    // missing one the system's text for ENOENT.
    auto bytes = json_store::read_file(path);
    if (auto* u = std::get_if<json_store::Unreadable>(&bytes)) return std::unexpected(u->error);
    auto* text = std::get_if<std::string>(&bytes);
    if (!text) return std::unexpected(std::string(std::strerror(ENOENT)));
    const std::string sealed = at_rest::Protector::seal(key, kind, plugin, at_rest::k_aside_entry, *text);
    // Bounded so that a directory full of earlier copies cannot keep the save looping.
    for (int n = 1; n <= 1000; ++n) {
        std::filesystem::path aside = path;
        aside += n == 1 ? std::string(".unparsable") : ".unparsable." + std::to_string(n);
        // Created exclusively, so no earlier copy is lost.
        int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A taken name moves on to the next number, while another failure ends the search, since a
        // different name would not help.
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
        std::string_view left = sealed;
        int error = 0;
        // write may take fewer bytes than offered, so what it took is cut from the front and the
        // rest goes again. An interrupted call took nothing and is repeated.
        while (!left.empty() && error == 0) {
            ssize_t w = ::write(fd, left.data(), left.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) error = errno;
            else left.remove_prefix(static_cast<std::size_t>(w));
        }
        if (error == 0 && ::fsync(fd) != 0) error = errno;
        ::close(fd);
        // A partial copy is removed so that its name is free again; the original is untouched, and
        // the caller stops before replacing it.
        if (error != 0) {
            std::error_code ignored;
            std::filesystem::remove(aside, ignored);
            return std::unexpected(std::string(std::strerror(error)));
        }
        core::log::warn(target, message, {{"plugin", plugin}, {"copy", aside.string()}});
        return {};
    }
    return std::unexpected("keeping " + path.string() + " aside: too many earlier copies");
}

std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes) {
    auto written = gw_fs::write_atomic(path, bytes, std::nullopt, gw_fs::Durability::durable);
    if (!written) return std::unexpected(written.error().message);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    // The mask drops the file type bits and keeps the permission bits, so 0644 fails here. The new
    // bytes are already in place by then.
    if ((st.st_mode & 0777) != 0600) return std::unexpected(path.string() + " did not retain mode 0600");
    return {};
}

} // namespace client_request::detail
