// Resolving a plugin's device part from the plugin package store.
#include "device/package.hpp"

#include <gw_plugins/manifest.hpp>
#include <plugin_assets/store.hpp>

#include <algorithm>

namespace device {

// Turns a plugin installed in the package store into a DevicePackage: its entry for one platform,
// its device commands, and the lines that tell the user what it may do. resolve reads and parses
// the manifest, refuses a package that can't run here, then fills the result from the parsed
// section. The lookups by id on the finished package return null for an unknown id, and their
// pointers last only as long as the package's own lists stay unchanged.
const manifest::DeviceApp* DevicePackage::app(std::string_view id) const {
    for (const auto& a : apps)
        if (a.id == id) return &a;
    return nullptr;
}

const DeviceCommand* DevicePackage::command(std::string_view id) const {
    for (const auto& c : commands)
        if (c.id == id) return &c;
    return nullptr;
}

namespace package {

namespace {

// Reads the optional without testing it, so the caller checks first that the list is there, as
// resolve does.
bool lists(const std::optional<std::vector<std::string>>& platforms, std::string_view name) {
    return std::find(platforms->begin(), platforms->end(), name) != platforms->end();
}

} // namespace

// Settled when the program is built, not at run time. On a platform with no value here, resolve
// ends with its "can't run" error if it is given this result.
std::optional<manifest::DevicePlatform> device_platform() {
#if defined(__linux__) && defined(__x86_64__)
    return manifest::DevicePlatform::linux_x64;
#elif defined(__linux__) && defined(__aarch64__)
    return manifest::DevicePlatform::linux_arm64;
#else
    return std::nullopt;
#endif
}

// Going through a set sorts the lines and drops duplicates, so a manifest that merely reorders its
// entries gives the same list. DeviceState::trust compares such lists whole, order included.
std::vector<std::string> disclosure(const manifest::Kestrafin& section) {
    std::set<std::string> lines;
    lines.insert("runs code on this computer with your account's access");
    for (const auto& p : section.permissions.device) lines.insert("device permission " + p);
    for (const auto& p : section.programs) lines.insert("program " + p.program);
    for (const auto& a : section.apps) lines.insert("app " + a.id);
    for (const auto& c : section.contributes.commands)
        if (c.handler == manifest::Realm::device && c.remote_callable.value_or(false))
            lines.insert("remote-callable command " + c.id);
    return {lines.begin(), lines.end()};
}

std::expected<DevicePackage, std::string> resolve(const std::filesystem::path& store_root, std::string_view plugin_id,
                                                  std::optional<manifest::DevicePlatform> platform) {
    std::string id(plugin_id);
    auto current = plugin_assets::store::current(store_root, plugin_id);
    if (!current) return std::unexpected(id + " is not installed on this computer");
    // Both names refer into current, which therefore has to live until the end of the function.
    auto& [record, dir] = *current;

    // The store's reader: only a regular file, within the limit staging held it to.
    auto text = plugin_assets::store::read_package_json(dir);
    if (!text) return std::unexpected(id + ": " + text.error());
    auto document = core::json::parse(*text);
    if (!document) {
        manifest::ManifestError error{{manifest::ManifestIssue{"", "not valid JSON: " + document.error().text()}}};
        return std::unexpected(id + ": " + error.text());
    }
    auto parsed = manifest::parse_package(std::move(*document));
    if (!parsed) return std::unexpected(id + ": " + parsed.error().text());
    const manifest::Kestrafin& section = parsed->section;

    // Checked before the platform, so a plugin without device code gets that answer on an
    // unsupported computer too.
    if (!section.entrypoints.device) return std::unexpected(id + " has no device part");
    if (!platform) return std::unexpected(std::string("device code can't run on this computer's platform"));
    std::string platform_name(manifest::text(*platform));
    const auto& supported = section.platforms.device;
    // A missing platform list counts as no support here, unlike a command's missing list below,
    // which means the command is offered on every platform.
    if (!supported || std::find(supported->begin(), supported->end(), *platform) == supported->end())
        return std::unexpected(id + "'s device part doesn't support " + platform_name);

    DevicePackage package;
    if (const auto* script = std::get_if<std::string>(&*section.entrypoints.device)) {
        package.entry = ScriptEntry{*script};
    } else {
        const auto& native = std::get<manifest::NativeDeviceEntry>(*section.entrypoints.device).native;
        auto it = native.find(*platform);
        // The manifest can list a platform as supported and still name no executable for it.
        if (it == native.end()) return std::unexpected(id + " has no device executable for " + platform_name);
        package.entry = NativeEntry{it->second};
    }

    for (const auto& c : section.contributes.commands) {
        if (c.handler != manifest::Realm::device) continue;
        if (c.platforms && !lists(c.platforms, platform_name)) continue;
        package.commands.push_back(DeviceCommand{c.id, c.title, c.remote_callable.value_or(false)});
    }
    package.plugin_id = id;
    package.version = record.version;
    package.digest = record.digest;
    package.dir = dir;
    package.permissions.insert(section.permissions.device.begin(), section.permissions.device.end());
    for (const auto& p : section.programs) package.programs.push_back(p.program);
    package.apps = section.apps;
    package.disclosure = disclosure(section);
    return package;
}

} // namespace package

} // namespace device
