// The desktop around the program in end-to-end tests: a fake default browser that writes
// down the addresses it is handed instead of opening them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// Makes a desktop handler for http and https the default in the program root's data and
// config directories (as Program sets XDG_DATA_HOME and XDG_CONFIG_HOME); each address it
// is given is appended as a line to the returned file.
std::filesystem::path install_fake_browser(const std::filesystem::path& root);

// The lines of a file; none when it does not exist.
std::vector<std::string> lines_of(const std::filesystem::path& file);

} // namespace e2e
