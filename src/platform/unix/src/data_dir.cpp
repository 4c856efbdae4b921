// Environment first, then the account database, as every start of the daemon's tools
// resolves them, so that the client and the daemon agree on one directory.
#include "platform/unix/data_dir.hpp"

#include "core/json_write.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform::unix {
namespace {

std::string home_from_account_database() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir) return {};
        return found->pw_dir;
    }
}

// Each maximal invalid sequence becomes one U+FFFD, as lossy UTF-8 decoders do.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    auto continuation = [&](std::size_t at) {
        return at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
    };
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t good = 1;
        for (; good < len; ++good) {
            if (!continuation(i + good)) break;
            unsigned char b = static_cast<unsigned char>(bytes[i + good]);
            if (good == 1 && (b < lo || b > hi)) break;
        }
        if (good == len) {
            out.append(bytes.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += good;
    }
    return out;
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

std::string local_endpoint() { return lossy_utf8(local_socket_path().string()); }

} // namespace platform::unix
