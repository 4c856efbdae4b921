// The manifest section, the value under "kestrafin" in a plugin's package.json, and the
// records only it holds: the platforms and per-realm string lists, the entry points with
// their native executables, the engines, the companion protocol, the programs and device
// apps, and the free-form metadata. Everything is read as the contribution records are
// (records.hpp): object or array form, keys outside the table refused, required keys
// tested in table order after every entry was read, the first failure ending the read.
#pragma once

#include "gw_plugins/contributes.hpp"
#include "gw_plugins/enums.hpp"
#include "gw_plugins/records.hpp"

#include "core/json_read.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace manifest {

// The platforms a plugin supports, per realm. None (absent or null) and an empty list are
// different values.
struct Platforms {
    std::optional<std::vector<ClientPlatform>> client;
    std::optional<std::vector<GatewayPlatform>> gateway;
    std::optional<std::vector<DevicePlatform>> device;
    bool operator==(const Platforms&) const = default;

    // The single client platforms `client` stands for: "desktop" as macos, windows and
    // linux, "mobile" as ios and android, in declaration order without repeats; none stays
    // none.
    static std::optional<std::vector<ClientPlatform>> client_platforms(const std::optional<std::vector<ClientPlatform>>& client);
};

// Plain strings per realm (permissions, activation events): absent is an empty list, null
// fails.
struct ComponentLists {
    Strings client;
    Strings gateway;
    Strings device;
    bool operator==(const ComponentLists&) const = default;
};

// Native executables per platform, ordered by the platform's declaration order
// (macos-arm64 before linux-x64), whatever the order in the file.
struct NativeEntry {
    std::map<GatewayPlatform, std::string> native;
    bool operator==(const NativeEntry&) const = default;
};
struct NativeDeviceEntry {
    std::map<DevicePlatform, std::string> native;
    bool operator==(const NativeDeviceEntry&) const = default;
};

// A path to one entry file (any string, the empty one too), or native executables
// (untagged enum GatewayEntry / DeviceEntry).
using GatewayEntry = std::variant<std::string, NativeEntry>;
using DeviceEntry = std::variant<std::string, NativeDeviceEntry>;

struct Entrypoints {
    std::optional<std::string> client;
    std::optional<GatewayEntry> gateway;
    std::optional<DeviceEntry> device;
    bool operator==(const Entrypoints&) const = default;
};

struct Engines {
    std::string api;
    bool operator==(const Engines&) const = default;
};

struct CompanionProtocol {
    std::string id;
    std::string range;
    bool operator==(const CompanionProtocol&) const = default;
};

struct Program {
    std::string program;
    std::string why;
    bool operator==(const Program&) const = default;
};

struct DeviceApp {
    std::string id;
    std::string why;
    std::optional<std::string> macos;
    std::optional<std::string> windows;
    std::optional<std::string> linux;
    bool operator==(const DeviceApp&) const = default;
};

// One value of the free-form metadata (untagged enum MetadataValue: boolean, then number,
// then string, then list of strings), so a number never becomes a string.
using MetadataValue = std::variant<bool, Number, std::string, Strings>;
using Metadata = std::map<std::string, MetadataValue>;
using StringMap = std::map<std::string, std::string>;

struct Kestrafin {
    std::uint32_t schema_version = 0;
    std::string id;
    Engines engines;
    Entrypoints entrypoints;
    Platforms platforms;
    ComponentLists permissions;
    ComponentLists activation_events;
    Contributes contributes;
    StringMap extension_dependencies;
    StringMap optional_dependencies;
    std::optional<CompanionProtocol> companion_protocol;
    std::optional<std::uint32_t> storage_version;
    StringMap provides;
    StringMap consumes;
    std::vector<Program> programs;
    std::vector<DeviceApp> apps;
    std::optional<Metadata> metadata;
    bool operator==(const Kestrafin&) const = default;
};

// ---------------------------------------------------------------------------------------
// Readers. Each record reader takes an object or an array; any other kind, null included,
// fails with "invalid type: <found>, expected struct <Name>".

// The whole section: "struct Kestrafin", five required keys (`schemaVersion`, `id`,
// `engines`, `platforms`, `contributes`), the others taking their defaults afterwards.
[[nodiscard]] ReadResult<Kestrafin> read_section(const core::json::Value& value);

[[nodiscard]] ReadResult<Platforms> read_platforms(const core::json::Value& value);
[[nodiscard]] ReadResult<ComponentLists> read_component_lists(const core::json::Value& value);
// Null is none; otherwise "a sequence" of platform names, each a string or a one-key
// object with null under the key. A bare string is not a one-element list.
[[nodiscard]] ReadResult<std::optional<std::vector<ClientPlatform>>> read_client_platforms(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<std::vector<GatewayPlatform>>> read_gateway_platforms(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<std::vector<DevicePlatform>>> read_device_platforms(const core::json::Value& value);

[[nodiscard]] ReadResult<Entrypoints> read_entrypoints(const core::json::Value& value);
// Null is none before any alternative is tried; every fault inside the entry fails with
// "data did not match any variant of untagged enum GatewayEntry" (DeviceEntry).
[[nodiscard]] ReadResult<std::optional<GatewayEntry>> read_gateway_entry(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<DeviceEntry>> read_device_entry(const core::json::Value& value);
// The object under `native`: "a map" whose keys are platform names ("unknown variant ...")
// and whose values are path strings.
[[nodiscard]] ReadResult<std::map<GatewayPlatform, std::string>> read_gateway_native_map(const core::json::Value& value);
[[nodiscard]] ReadResult<std::map<DevicePlatform, std::string>> read_device_native_map(const core::json::Value& value);

[[nodiscard]] ReadResult<Engines> read_engines(const core::json::Value& value);
// Null is none.
[[nodiscard]] ReadResult<std::optional<CompanionProtocol>> read_companion_protocol(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Program>> read_programs(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<DeviceApp>> read_device_apps(const core::json::Value& value);
// "data did not match any variant of untagged enum MetadataValue" when no alternative reads.
[[nodiscard]] ReadResult<MetadataValue> read_metadata_value(const core::json::Value& value);
// Null is none; otherwise "a map" of MetadataValue, `{}` an empty map.
[[nodiscard]] ReadResult<std::optional<Metadata>> read_metadata(const core::json::Value& value);

} // namespace manifest
