// Entry points per realm: the client's file, and for the gateway and the device a file or
// native executables per platform (two untagged unions of one shape).
#include "gw_plugins/section.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// Platform name to path; the map keeps the platforms' declaration order.
template <class Platform, class FromName>
ReadResult<std::map<Platform, std::string>> native_map(const json::Value& value, FromName from_name) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
    std::map<Platform, std::string> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto platform = from_name(it.key());
        if (!platform) return std::unexpected(std::move(platform).error());
        auto path = json::read_string(it.value());
        if (!path) return std::unexpected(std::move(path).error());
        out.insert_or_assign(*platform, std::move(*path));
    }
    return out;
}

// Null is none; then a path string, then the native record tried whole (its array form of
// one element included). Whatever ends the native alternative is dropped for the union's
// one message.
template <class Native, class Entry, class MapReader>
ReadResult<std::optional<Entry>> entry(const json::Value& value, std::string_view union_name,
                                       std::string_view native_name, MapReader map_reader) {
    if (value.is_null()) return std::optional<Entry>{};
    auto read = json::read_untagged<Entry>(
        value, union_name, [](const json::Value& v) -> ReadResult<Entry> { return KF_TRY(json::read_string(v)); },
        [&](const json::Value& v) -> ReadResult<Entry> {
            return KF_TRY(record<Native>(v, native_name, [&](Native& n) {
                return std::array{json::required("native", n.native, map_reader)};
            }));
        });
    if (!read) return std::unexpected(std::move(read).error());
    return ReadResult<std::optional<Entry>>(std::in_place, std::in_place, std::move(*read));
}

} // namespace

ReadResult<std::map<GatewayPlatform, std::string>> read_gateway_native_map(const json::Value& value) {
    return native_map<GatewayPlatform>(value, gateway_platform_from_name);
}

ReadResult<std::map<DevicePlatform, std::string>> read_device_native_map(const json::Value& value) {
    return native_map<DevicePlatform>(value, device_platform_from_name);
}

ReadResult<std::optional<GatewayEntry>> read_gateway_entry(const json::Value& value) {
    return entry<NativeEntry, GatewayEntry>(value, "GatewayEntry", "NativeEntry", read_gateway_native_map);
}

ReadResult<std::optional<DeviceEntry>> read_device_entry(const json::Value& value) {
    return entry<NativeDeviceEntry, DeviceEntry>(value, "DeviceEntry", "NativeDeviceEntry", read_device_native_map);
}

ReadResult<Entrypoints> read_entrypoints(const json::Value& value) {
    return record<Entrypoints>(value, "Entrypoints", [](Entrypoints& e) {
        return std::array{json::optional("client", e.client),
                          json::defaulted("gateway", e.gateway, read_gateway_entry),
                          json::defaulted("device", e.device, read_device_entry)};
    });
}

} // namespace manifest
