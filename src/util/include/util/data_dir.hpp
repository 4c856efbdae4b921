// The program's data directory, by the rule of `hosts::client_data_dir`: the backend
// configuration and the rollout bucket resolve their files through it until the hosts
// area provides that function, which then replaces this one.
#pragma once

#include <filesystem>

namespace util {

// GW_CLIENT_DATA_DIR when set and not empty; else "kestrafin-client" under XDG_DATA_HOME
// (when absolute) or under ".local/share" in the home directory; else "kestrafin-client"
// relative to the current directory. Neither creates nor checks it; never fails.
std::filesystem::path client_data_dir();

} // namespace util
