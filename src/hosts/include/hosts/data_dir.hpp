// The program's data directory: the one root under which every area keeps its files.
#pragma once

#include <filesystem>

namespace hosts {

// GW_CLIENT_DATA_DIR when set and not empty, unchanged (not made absolute, not checked);
// otherwise "kestrafin-client" in the user's data directory: XDG_DATA_HOME when it is an
// absolute path, else ".local/share" under the home directory, else "./kestrafin-client"
// when there is no home directory either. Reads the environment on
// every call; never fails and never creates the directory (writers create what they need).
std::filesystem::path client_data_dir();

} // namespace hosts
