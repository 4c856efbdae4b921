// Resolution of the program's data directory from the environment, on every call, so a
// test or a second profile can point the whole program elsewhere.
#include "hosts/data_dir.hpp"

#include "platform/unix/data_dir.hpp"

#include <cstdlib>

namespace hosts {

std::filesystem::path client_data_dir() {
    const char* dir = std::getenv("GW_CLIENT_DATA_DIR");
    if (dir && *dir) return dir;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / "kestrafin-client";
    if (auto home = platform::unix::find_home_dir()) return *home / ".local/share" / "kestrafin-client";
    return std::filesystem::path(".") / "kestrafin-client";
}

} // namespace hosts
