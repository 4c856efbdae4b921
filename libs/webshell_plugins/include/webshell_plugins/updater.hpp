// The shell's self-update plugin "updater". It reads its settings (release endpoints and
// the public key updates are verified against) from the configuration and keeps them as
// managed state for the update work; until that work is part of the build, each of its
// commands refuses with a text that says so, and nothing is downloaded or installed.
#pragma once

#include "webshell/plugin.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::plugins::updater {

inline constexpr std::string_view plugin_name = "updater";
inline constexpr std::array<std::string_view, 4> command_names{"check", "download", "download_and_install",
                                                               "install"};

// The plugin's settings: "endpoints" (a list of https URLs) and "pubkey" (text).
struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

// Reads the settings object; null reads as empty settings. Fails with a text naming the
// bad key.
[[nodiscard]] std::expected<Settings, std::string> read_settings(const nlohmann::json& settings);

// The managed state the set-up hook leaves behind.
struct Updater {
    Settings settings;
};

// The refusal every command answers with in this build.
std::string unavailable_text(std::string_view command);

[[nodiscard]] std::expected<Plugin, ShellError> plugin();

} // namespace webshell::plugins::updater
