// The data directory rule (see the header).
#include "util/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace util {
namespace {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    // HOME unset: the user database.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to report, and 16384 bytes are used then. The strings
    // that entry points to live in this buffer, so it must outlast the use of pw_dir.
    std::string buffer(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when no entry matches and leaves found null, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

} // namespace

std::filesystem::path client_data_dir() {
    constexpr const char* name = "kestrafin-client";
    // This directory is returned as given, without the name appended, unlike the fallbacks below.
    if (const char* dir = std::getenv("GW_CLIENT_DATA_DIR"); dir && *dir) return std::filesystem::path(dir);
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        return std::filesystem::path(xdg) / name;
    }
    if (auto home = home_dir()) return *home / ".local" / "share" / name;
    return std::filesystem::path(name);
}

} // namespace util
