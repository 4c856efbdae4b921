// Environment first, then the account database, as every start of the daemon's tools
// resolves them, so that the client and the daemon agree on one directory.
#include "platform/unix/data_dir.hpp"

#include "core/json_write.hpp"
#include "core/utf8.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform::unix {
namespace {

// Resolves the home directory and, from it or GW_DATA_DIR, the paths of the daemon's files. A
// non-empty HOME wins over the account entry of the real user id, and home_dir falls back to "."
// when neither gives a path. Nothing is cached: each call reads the environment again, so a change
// to it moves the paths of later calls.
std::string home_from_account_database() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; 4096 bytes is then the first try.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. From 4096 the buffer doubles eight times to 1048576
        // bytes; ERANGE at that size ends the loop with an empty result.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir) return {};
        // pw_dir points into buffer, so the text is copied into the returned string before buffer
        // is destroyed.
        return found->pw_dir;
    }
}

} // namespace

std::optional<std::filesystem::path> find_home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home);
    std::string recorded = home_from_account_database();
    if (!recorded.empty()) return std::filesystem::path(recorded);
    return std::nullopt;
}

std::filesystem::path home_dir() { return find_home_dir().value_or("."); }

std::filesystem::path local_gw_data_dir() {
    const char* dir = std::getenv("GW_DATA_DIR");
    if (dir && core::json::is_utf8(dir)) return dir;
    return home_dir() / ".local/share/kestrafin";
}

std::filesystem::path local_socket_path() { return local_gw_data_dir() / "gw.sock"; }

std::filesystem::path local_token_path() { return local_gw_data_dir() / "gw.token"; }

std::filesystem::path self_update_log_path() { return local_gw_data_dir() / "logs" / "self-update.log"; }

// For display: bytes that are not UTF-8 are replaced, so this text may differ from the path that
// local_socket_path gives for connecting.
std::string local_endpoint() { return core::utf8::lossy(local_socket_path().string()); }

} // namespace platform::unix
