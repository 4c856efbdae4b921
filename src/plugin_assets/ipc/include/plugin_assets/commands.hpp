// The plugin package commands: installing from raw bytes or a development folder, the
// list of active packages, the packages machines name by digest, view grants and theme
// files, and the built-in packages by digest. Store and file work runs on the blocking pool (plugin_assets::blocking); every
// failure reaches the page as one JSON string.
#pragma once

#include "plugin_assets/serve.hpp"

#include <dispatch/command_dispatch.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plugin_assets {

// Whether this is a development build, fixed when the program is built. Only a
// development build installs unverified packages and loads development folders.
enum class Build { product, development };

inline constexpr std::string_view RAW_BYTES_TEXT = "the package must be sent as raw bytes";
inline constexpr std::string_view UNVERIFIED_TEXT = "an unverified package can only be loaded in a development build";
inline constexpr std::string_view DEV_LOAD_TEXT = "dev loading is only available in development builds";
inline constexpr std::string_view DIGEST_MISSING_TEXT = "the digest the machine named is missing";
inline constexpr std::uint64_t THEME_FILES_LIMIT = 16 * 1024 * 1024;

// The theme files of the stored package `digest` of `plugin_id` (any stored version),
// collected from the directories of the themes its package.json declares. Blocking.
[[nodiscard]] std::expected<std::vector<serve::ThemeFile>, std::string> client_theme_files(
    const std::filesystem::path& root, std::string_view plugin_id, std::string_view digest,
    std::uint64_t limit = THEME_FILES_LIMIT);

// Gives the ten commands their bodies.
[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry, Build build);

} // namespace plugin_assets
