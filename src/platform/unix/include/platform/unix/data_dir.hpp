// The local daemon's data directory (its socket, admin token and self-update log) and
// the user's home directory it is derived from. Both read the environment on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::unix {

// HOME when set and not empty, else the home recorded for the current user in the
// account database; nullopt when neither gives one.
std::optional<std::filesystem::path> find_home_dir();

// find_home_dir(), or the relative path "." without one.
std::filesystem::path home_dir();

// GW_DATA_DIR when set and valid UTF-8, unchanged (neither checked nor created);
// otherwise ".local/share/kestrafin" under home_dir(). Never fails.
std::filesystem::path local_gw_data_dir();

// The daemon's socket, local_gw_data_dir() / "gw.sock".
std::filesystem::path local_socket_path();

// The daemon's admin token file, local_gw_data_dir() / "gw.token".
std::filesystem::path local_token_path();

// The log of self-update runs, local_gw_data_dir() / "logs" / "self-update.log".
std::filesystem::path self_update_log_path();

// The socket path as display text: bytes that are not UTF-8 become U+FFFD.
std::string local_endpoint();

} // namespace platform::unix
