// Entry points: the client's path, and the two untagged unions whose null is none before
// any alternative, whose path is any string, whose native record is tried whole, and whose
// every inner fault is reported only as the union's message.
#include "gw_plugins/section.hpp"

#include "read_cases.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::parsed;
using read_cases::Refusal;
using read_cases::value;
using test_support::HasValue;

// Each union has a single message for all its failures, so the cases that expect it prove that an
// input is refused, but not which inner rule refused it.
constexpr const char* gateway_fault = "data did not match any variant of untagged enum GatewayEntry";
constexpr const char* device_fault = "data did not match any variant of untagged enum DeviceEntry";

TEST(ManifestEntrypoints, ReadsPathsAndNoneForNull) {
    EXPECT_THAT(read_entrypoints(parsed("{}")), HasValue(Entrypoints{}));
    EXPECT_THAT(read_entrypoints(parsed("[]")), HasValue(Entrypoints{}));
    EXPECT_THAT(read_entrypoints(parsed(R"({"client": null, "gateway": null, "device": null})")), HasValue(Entrypoints{}));
    // The client's path is a plain string, while the gateway's is wrapped in the union. An absent
    // device stays none.
    EXPECT_THAT(read_entrypoints(parsed(R"({"client": "ui.js", "gateway": "gw.js"})")),
                HasValue(Entrypoints{.client = "ui.js", .gateway = GatewayEntry{"gw.js"}}));
    // An empty path is still a path: it gives an entry holding an empty string, not none.
    EXPECT_THAT(read_entrypoints(parsed(R"({"gateway": ""})")), HasValue(Entrypoints{.gateway = GatewayEntry{""}}));
    // In the array form the order is client, gateway, device, and rows left off the end are none.
    EXPECT_THAT(read_entrypoints(parsed(R"(["ui.js"])")), HasValue(Entrypoints{.client = "ui.js"}));
}

TEST(ManifestEntrypoints, NativeMapsKeepPlatformOrder) {
    // The text names linux first, yet iteration must start at macos, so the map's order comes from
    // the platform key and not from the input.
    auto read = value(read_gateway_entry, R"({"native": {"linux-x64": "bin/l", "macos-arm64": "bin/m"}})");
    // The first test is that the read succeeded, the second that the entry is not none. Both are
    // needed before the double dereference below.
    ASSERT_TRUE(read && *read);
    const auto& native = std::get<NativeEntry>(**read).native;
    ASSERT_EQ(native.size(), 2u);
    EXPECT_EQ(native.begin()->first, GatewayPlatform::macos_arm64);
    EXPECT_EQ(native.rbegin()->first, GatewayPlatform::linux_x64);
    EXPECT_EQ(native.at(GatewayPlatform::linux_x64), "bin/l");

    // An empty platform map is accepted and gives a native entry without paths, which is different
    // from none.
    EXPECT_THAT(read_gateway_entry(parsed(R"({"native": {}})")), HasValue(std::optional{GatewayEntry{NativeEntry{}}}));
    // The array form of the native record: exactly one element, the map.
    EXPECT_THAT(read_gateway_entry(parsed(R"([{"linux-arm64": "x"}])")),
                HasValue(std::optional{GatewayEntry{NativeEntry{{{GatewayPlatform::linux_arm64, "x"}}}}}));
    EXPECT_THAT(read_device_entry(parsed(R"({"native": {"windows-x64": "a.exe", "windows-arm64": "b.exe"}})")),
                HasValue(std::optional{DeviceEntry{NativeDeviceEntry{
                    {{DevicePlatform::windows_x64, "a.exe"}, {DevicePlatform::windows_arm64, "b.exe"}}}}}));
    // The null in row 2 leaves the gateway none and still holds its place, so the third row is
    // read as the device.
    EXPECT_THAT(read_entrypoints(parsed(R"(["ui.js", null, {"native": {"macos-x64": "d"}}])")),
                HasValue(Entrypoints{.client = "ui.js",
                                     .device = DeviceEntry{NativeDeviceEntry{{{DevicePlatform::macos_x64, "d"}}}}}));

    // Called directly, the map reader names the exact fault. The same map inside a gateway entry
    // gives only the union's message, as the next test shows.
    EXPECT_THAT(read_gateway_native_map(parsed(R"({"windows-x64": "x"})")).error().message,
                "unknown variant `windows-x64`, expected one of `macos-arm64`, `macos-x64`, `linux-arm64`, `linux-x64`");
    EXPECT_EQ(read_device_native_map(parsed("[]")).error().message, "invalid type: sequence, expected a map");
}

TEST(ManifestEntrypoints, InnerFaultsGiveTheUnionsMessage) {
    // An extra key beside `native` spoils the whole record, and so does a second element in its
    // array form. `["gw.js"]` fails too, because the single element must be the platform map and
    // not a path.
    const Refusal gateway[] = {
        {"5", gateway_fault},
        {"true", gateway_fault},
        {"{}", gateway_fault},
        {R"({"native": {"windows-x64": "x"}})", gateway_fault},
        {R"({"native": {}, "path": "x"})", gateway_fault},
        {R"({"native": []})", gateway_fault},
        {R"({"native": {"linux-x64": 1}})", gateway_fault},
        {R"(["gw.js"])", gateway_fault},
        {"[]", gateway_fault},
        {R"([{}, {}])", gateway_fault},
    };
    read_cases::expect_refusals(read_gateway_entry, gateway);
    // Platform names are case-sensitive, and a path under one must be a string, so null is refused
    // there although a null entry as a whole is none.
    const Refusal device[] = {
        {"7", device_fault},
        {R"({"native": {"linux-x64": null}})", device_fault},
        {R"({"path": "x"})", device_fault},
        {R"({"native": {}, "x": 1})", device_fault},
        {R"({"native": {"Linux-x64": "x"}})", device_fault},
    };
    read_cases::expect_refusals(read_device_entry, device);
}

TEST(ManifestEntrypoints, Refusals) {
    // The two four-row cases differ only in row 2. With null there the rows read well and the
    // length 4 is reported; with 1 there the gateway's fault comes first and the length is not
    // reached.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected struct Entrypoints"},
        {R"("ui.js")", "invalid type: string \"ui.js\", expected struct Entrypoints"},
        {R"({"client": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"main": "x"})", "unknown field `main`, expected one of `client`, `gateway`, `device`"},
        // `device` sorts before `gateway`; `client` before both.
        {R"({"gateway": 1, "device": 2})", device_fault},
        {R"({"gateway": 1, "client": 2})", "invalid type: integer `2`, expected a string"},
        {R"(["a", null, null, null])", "invalid length 4, expected fewer elements in array"},
        {R"(["a", 1, null, null])", gateway_fault},
    };
    read_cases::expect_refusals(read_entrypoints, cases);
}

} // namespace
