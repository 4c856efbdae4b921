// A plugin's device part as installed: the active version from the plugin package store,
// its manifest validated and narrowed to what this computer can run. Built fresh on every
// call (nothing is cached), so an update in the store is seen by the next call.
#pragma once

#include <gw_plugins/enums.hpp>
#include <gw_plugins/section.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace device {

// What the device backend starts: the device script, or the native executable for this
// computer's platform (paths inside the package).
struct ScriptEntry {
    std::string path;
    bool operator==(const ScriptEntry&) const = default;
};
struct NativeEntry {
    std::string path;
    bool operator==(const NativeEntry&) const = default;
};
using PackageEntry = std::variant<ScriptEntry, NativeEntry>;

struct DeviceCommand {
    std::string id;
    std::string title;
    bool remote_callable = false;
    bool operator==(const DeviceCommand&) const = default;
};

struct DevicePackage {
    PackageEntry entry;
    std::string plugin_id;
    std::string version;
    std::string digest;
    std::filesystem::path dir;
    std::vector<DeviceCommand> commands;
    std::vector<std::string> programs;
    std::vector<manifest::DeviceApp> apps;
    std::vector<std::string> disclosure;
    std::set<std::string> permissions;

    // The first declared app with this id, or none.
    const manifest::DeviceApp* app(std::string_view id) const;
    // The first command this computer serves with this id, or none.
    const DeviceCommand* command(std::string_view id) const;
};

namespace package {

// This computer's device platform, fixed at build time (none where device code can't run).
std::optional<manifest::DevicePlatform> device_platform();

// The active installed version of `plugin_id` under `store_root` as a device package, or
// the text of the first check that fails ("<plugin id> is not installed on this
// computer", "<plugin id> has no device part", ...).
[[nodiscard]] std::expected<DevicePackage, std::string> resolve(const std::filesystem::path& store_root,
                                                                std::string_view plugin_id,
                                                                std::optional<manifest::DevicePlatform> platform);

// The lines a trust prompt discloses, without repeats, in ascending byte order.
std::vector<std::string> disclosure(const manifest::Kestrafin& section);

} // namespace package

} // namespace device
