// Platforms, whose lists may be none, beside ComponentLists, whose lists default to empty
// and refuse null; the platform names as plain names, never expanded.
#include "gw_plugins/section.hpp"

#include "read_cases.hpp"

#include "test_support/expected.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::parsed;
using read_cases::Refusal;
using test_support::HasValue;

using Clients = std::vector<ClientPlatform>;
using Devices = std::vector<DevicePlatform>;
using Gateways = std::vector<GatewayPlatform>;

// These lists close the "unknown variant" messages, so both the names and their order are part of
// the expected text.
constexpr const char* client_names =
    "one of `macos`, `windows`, `linux`, `ios`, `android`, `web`, `desktop`, `mobile`";
constexpr const char* gateway_names = "one of `macos-arm64`, `macos-x64`, `linux-arm64`, `linux-x64`";
constexpr const char* device_names =
    "one of `macos-arm64`, `macos-x64`, `linux-arm64`, `linux-x64`, `windows-x64`, `windows-arm64`";

// A field that is absent or null leaves its list unset, while an empty array is kept as a list
// with no names. An empty object and an empty array both read as a Platforms with nothing set.
TEST(ManifestPlatforms, NoneAndEmptyStayApart) {
    EXPECT_THAT(read_platforms(parsed("{}")), HasValue(Platforms{}));
    EXPECT_THAT(read_platforms(parsed("[]")), HasValue(Platforms{}));
    EXPECT_THAT(read_platforms(parsed(R"({"client": null, "gateway": null, "device": null})")), HasValue(Platforms{}));
    EXPECT_THAT(read_platforms(parsed(R"({"client": []})")), HasValue(Platforms{.client = Clients{}}));
}

TEST(ManifestPlatforms, NamesAreReadAsWritten) {
    // Order and repeats are kept, and desktop remains one name instead of turning into the systems
    // it might cover. An object with the name as its single key and null as its value is another
    // spelling of the name.
    EXPECT_THAT(read_platforms(parsed(R"({"client": ["desktop", "desktop", "web", {"mobile": null}]})")),
                HasValue(Platforms{.client = Clients{ClientPlatform::desktop, ClientPlatform::desktop, ClientPlatform::web,
                                                     ClientPlatform::mobile}}));
    EXPECT_THAT(read_platforms(parsed(R"({"device": ["windows-x64", "linux-arm64"], "gateway": ["macos-x64"]})")),
                HasValue(Platforms{.gateway = Gateways{GatewayPlatform::macos_x64},
                                   .device = Devices{DevicePlatform::windows_x64, DevicePlatform::linux_arm64}}));
    // The struct may also be written as an array, with positions standing for client, gateway and
    // device. A null in the second place leaves gateway unset.
    EXPECT_THAT(read_platforms(parsed(R"([["macos"], null, ["windows-x64"]])")),
                HasValue(Platforms{.client = Clients{ClientPlatform::macos}, .device = Devices{DevicePlatform::windows_x64}}));
    // A shorter array leaves the remaining lists unset.
    EXPECT_THAT(read_platforms(parsed(R"([["macos"]])")), HasValue(Platforms{.client = Clients{ClientPlatform::macos}}));
}

TEST(ManifestPlatforms, Refusals) {
    // The composed messages are named variables because the table takes c_str() pointers, which
    // must stay valid while the cases run.
    const std::string capital = std::string("unknown variant `Linux`, expected ") + client_names;
    const std::string gateway_windows = std::string("unknown variant `windows-x64`, expected ") + gateway_names;
    const std::string device_bad = std::string("unknown variant `x`, expected ") + device_names;
    // Several cases fix which error wins when there are two. Object keys are handled in sorted
    // order, so aaa is reported before the bad value in client. In an array the elements are read
    // before the length is judged: four empty lists give the length error, but a bad name in the
    // third gives the name error.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected struct Platforms"},
        {R"("macos")", "invalid type: string \"macos\", expected struct Platforms"},
        {R"({"client": "macos"})", "invalid type: string \"macos\", expected a sequence"},
        {R"({"client": ["Linux"]})", capital.c_str()},
        {R"({"client": [{"web": 1}]})", "invalid type: integer `1`, expected unit"},
        {R"({"client": [{"web": null, "ios": null}]})", "invalid value: map, expected map with a single key"},
        {R"({"client": [{}]})", "invalid value: map, expected map with a single key"},
        {R"({"client": [null]})", "invalid type: null, expected string or map"},
        {R"({"client": [["web"]]})", "invalid type: sequence, expected string or map"},
        {R"({"gateway": ["windows-x64"]})", gateway_windows.c_str()},
        {R"({"os": []})", "unknown field `os`, expected one of `client`, `gateway`, `device`"},
        // `device` sorts before `gateway`.
        {R"({"gateway": ["windows-x64"], "device": ["x"]})", device_bad.c_str()},
        {R"({"client": [1], "aaa": 1})", "unknown field `aaa`, expected one of `client`, `gateway`, `device`"},
        {"[[], [], [], []]", "invalid length 4, expected fewer elements in array"},
        {R"([[], [], ["x"], []])", device_bad.c_str()},
    };
    read_cases::expect_refusals(read_platforms, cases);
}

// Unlike Platforms, an absent list here is simply empty, and null is refused both under a key and
// by position.
TEST(ManifestComponentLists, DefaultToEmptyAndRefuseNull) {
    EXPECT_THAT(read_component_lists(parsed("{}")), HasValue(ComponentLists{}));
    EXPECT_THAT(read_component_lists(parsed("[]")), HasValue(ComponentLists{}));
    EXPECT_THAT(read_component_lists(parsed(R"({"device": ["device.clipboard.read"]})")),
                HasValue(ComponentLists{.device = {"device.clipboard.read"}}));
    // Entries are free strings: repeats and even an empty one are kept, with no check against
    // platform names. The missing third element leaves device empty.
    EXPECT_THAT(read_component_lists(parsed(R"([["a", "a"], [""]])")), HasValue(ComponentLists{.client = {"a", "a"}, .gateway = {""}}));
    // A wrong element is described as "expected a string", without the map form that platform
    // names allow.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected struct ComponentLists"},
        {R"({"client": null})", "invalid type: null, expected a sequence"},
        {R"({"client": [1]})", "invalid type: integer `1`, expected a string"},
        {R"({"client": "a"})", "invalid type: string \"a\", expected a sequence"},
        {"[null]", "invalid type: null, expected a sequence"},
        {R"({"realm": []})", "unknown field `realm`, expected one of `client`, `gateway`, `device`"},
        {"[[], [], [], []]", "invalid length 4, expected fewer elements in array"},
    };
    read_cases::expect_refusals(read_component_lists, cases);
}

} // namespace
