// Platforms per realm, whose lists may be none, and the per-realm string lists of
// permissions and activation events, which default to empty and refuse null.
#include "gw_plugins/section.hpp"

#include "reading.hpp"

#include <array>

namespace manifest {

using namespace reading;

// Reads the per-realm lists of a manifest section from JSON, and expands the grouped client
// platforms. The three platform readers serve as callbacks in the key table of read_platforms,
// which fills one member per realm, while read_component_lists relies on the default reader for
// its string lists. Platforms::client_platforms works later, on a list that has already been read.
ReadResult<std::optional<std::vector<ClientPlatform>>> read_client_platforms(const json::Value& value) {
    return optional_enum_list<ClientPlatform>(value, read_client_platform);
}

ReadResult<std::optional<std::vector<GatewayPlatform>>> read_gateway_platforms(const json::Value& value) {
    return optional_enum_list<GatewayPlatform>(value, read_gateway_platform);
}

ReadResult<std::optional<std::vector<DevicePlatform>>> read_device_platforms(const json::Value& value) {
    return optional_enum_list<DevicePlatform>(value, read_device_platform);
}

ReadResult<Platforms> read_platforms(const json::Value& value) {
    return record<Platforms>(value, "Platforms", [](Platforms& p) {
        return std::array{json::defaulted("client", p.client, read_client_platforms),
                          json::defaulted("gateway", p.gateway, read_gateway_platforms),
                          json::defaulted("device", p.device, read_device_platforms)};
    });
}

ReadResult<ComponentLists> read_component_lists(const json::Value& value) {
    return record<ComponentLists>(value, "ComponentLists", [](ComponentLists& c) {
        return std::array{json::defaulted("client", c.client), json::defaulted("gateway", c.gateway),
                          json::defaulted("device", c.device)};
    });
}

} // namespace manifest

namespace manifest {

// No list stays none, distinct from an empty list, which comes back empty.
std::optional<std::vector<ClientPlatform>> Platforms::client_platforms(
    const std::optional<std::vector<ClientPlatform>>& client) {
    if (!client) return std::nullopt;
    using enum ClientPlatform;
    // One flag per enumerator, indexed by its numeric value, so the enumerators must count up from
    // zero without gaps.
    std::array<bool, enum_names<ClientPlatform>().size()> listed{};
    for (auto p : *client) {
        if (p == desktop) listed[std::size_t(macos)] = listed[std::size_t(windows)] = listed[std::size_t(linux)] = true;
        else if (p == mobile) listed[std::size_t(ios)] = listed[std::size_t(android)] = true;
        else listed[std::size_t(p)] = true;
    }
    std::vector<ClientPlatform> out;
    // The fixed order also removes duplicates: web, desktop, linux comes out as macos, windows,
    // linux, web.
    for (auto p : {macos, windows, linux, ios, android, web})
        if (listed[std::size_t(p)]) out.push_back(p);
    return out;
}

} // namespace manifest
