// The host script that a JavaScript plugin runs under Node.js: the program carries its
// text and writes it under the data directory before a plugin process starts.
#pragma once

#include "gw_fs/write_atomic.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrafin_plugin_host::bootstrap {

inline constexpr std::string_view k_file_name = "bootstrap.mjs";

// The script's text, as built into the program.
[[nodiscard]] std::string_view script();

// The first 8 bytes of the SHA-256 digest of `text`, as 16 lowercase hexadecimal digits.
[[nodiscard]] std::string version_of(std::string_view text);

// <data_dir>/runtimes/plugin-host/<version>/bootstrap.mjs, holding the script: a file that
// already holds exactly the script is left untouched, anything else is replaced. Fails
// with the error of creating the directory or writing the file.
[[nodiscard]] std::expected<std::filesystem::path, gw_fs::IoError> materialize(const std::filesystem::path& data_dir);

} // namespace kestrafin_plugin_host::bootstrap
