// Agents and their setup: nested optional records whose null is none before they are
// read, `command` as one string in installers and uninstall but a list in the login, and
// the login mode.
#include "gw_plugins/records.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

namespace {

using namespace manifest;
using read_cases::first;
using read_cases::Refusal;
using read_cases::value;

// read_agents reads a list, as the first refusal below shows, yet the texts here are single
// agents: `first` supplies the list around them and hands back its one element. Equality covers
// the whole Agent, so a field that is wrongly filled fails as well as one that is lost.
TEST(ManifestAgents, ReadsWithoutAndWithSetup) {
    Agent bare{.id = "a", .label = "A"};
    EXPECT_EQ(first(read_agents, R"({"id": "a", "label": "A"})"), bare);
    // A record may also be an array in field order, and optional fields at its end may be left
    // out: two of the four values are enough here.
    EXPECT_EQ(first(read_agents, R"(["a", "A"])"), bare);
    // An explicit null must equal a missing key, for a nested record and for a plain string alike.
    EXPECT_EQ(first(read_agents, R"({"id": "a", "label": "A", "setup": null, "icon": null})"), bare);
    // Mixes the accepted forms in one text: the first installer is an object and the second an
    // array by position, `uninstall` is a one-element array, and the login mode is a map from its
    // name to null instead of the bare string.
    auto full = first(read_agents, R"({"id": "a", "label": "A", "icon": "a.svg", "setup": {"bin": "agent",
        "versionArgs": ["--version"], "minVersion": "1.2", "installers": [{"tool": "npm", "command": "npm i -g agent"},
        ["brew", "brew install agent"]], "uninstall": ["npm rm -g agent"], "login": {"mode": {"terminal": null},
        "command": ["agent", "login"]}}})");
    // Stops the test if the read failed, since `*full` below would otherwise dereference an empty
    // optional.
    ASSERT_TRUE(full);
    AgentSetup setup{.bin = "agent",
                     .version_args = Strings{"--version"},
                     .min_version = "1.2",
                     .installers = std::vector<AgentInstaller>{{"npm", "npm i -g agent"}, {"brew", "brew install agent"}},
                     .uninstall = AgentShellCommand{"npm rm -g agent"},
                     .login = AgentLogin{LoginMode::terminal, {"agent", "login"}}};
    EXPECT_EQ(*full, (Agent{.id = "a", .label = "A", .icon = "a.svg", .setup = setup}));
    // The null holds the place of `icon` so that the inner array lands on `setup`. That array
    // fills only `bin`, and the remaining setup fields stay none.
    EXPECT_EQ(first(read_agents, R"(["a", "A", null, ["agent"]])"), (Agent{.id = "a", .label = "A", .setup = AgentSetup{.bin = "agent"}}));
}

// These readers return an optional themselves, so the result has two layers: the outer one says
// that the read succeeded, the inner one whether there is a value. std::make_optional always adds
// a layer, whereas std::optional{x} with an optional x would merely copy it and blur a failed read
// with none.
TEST(ManifestAgents, NestedOptionalValuesAreNoneForNullAndEmptyForEmpty) {
    EXPECT_EQ(value(read_agent_setup, "null"), std::make_optional(std::optional<AgentSetup>{}));
    EXPECT_EQ(value(read_agent_installers, "null"), std::make_optional(std::optional<std::vector<AgentInstaller>>{}));
    // An empty list is a value: both layers must be filled and the vector empty, unlike the null
    // case above.
    EXPECT_EQ(value(read_agent_installers, "[]"), std::optional{std::vector<AgentInstaller>{}});
    EXPECT_EQ(value(read_agent_shell_command, "null"), std::make_optional(std::optional<AgentShellCommand>{}));
    EXPECT_EQ(value(read_agent_login, "null"), std::make_optional(std::optional<AgentLogin>{}));
    // Empty lists inside a record are kept as empty lists too, while the fields that are not
    // mentioned stay none.
    EXPECT_EQ(value(read_agent_setup, R"({"bin": "b", "installers": [], "versionArgs": []})"),
              (AgentSetup{.bin = "b", .version_args = Strings{}, .installers = std::vector<AgentInstaller>{}}));
}

// Pins the exact wording of each refusal, so a change to a message, a field name or the field
// order shows up here. The texts go to read_agents whole, hence the outer brackets around each
// agent.
TEST(ManifestAgents, Refusals) {
    // An array that is too short names the struct and its full length, one that is too long asks
    // for fewer elements. The list of known fields is worded by its size: `command` alone, `tool`
    // or `command`, then "one of" for more. An empty login lacks both fields but reports `mode`,
    // the first of them, and an unknown variant is reported before its content is looked at.
    const Refusal cases[] = {
        {"null", "invalid type: null, expected a sequence"},
        {"[1]", "invalid type: integer `1`, expected struct Agent"},
        {R"([["a"]])", "invalid length 1, expected struct Agent with 4 elements"},
        {R"([["a", "A", null, null, 1]])", "invalid length 5, expected fewer elements in array"},
        {R"([{"id": "a", "label": "A", "name": "n"}])", "unknown field `name`, expected one of `id`, `label`, `icon`, `setup`"},
        {R"([{"id": "a", "label": "A", "setup": {}}])", "missing field `bin`"},
        {R"([{"id": "a", "label": "A", "setup": []}])", "invalid length 0, expected struct AgentSetup with 6 elements"},
        {R"([{"id": "a", "label": "A", "setup": "agent"}])", "invalid type: string \"agent\", expected struct AgentSetup"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "x": 1}}])",
         "unknown field `x`, expected one of `bin`, `versionArgs`, `minVersion`, `installers`, `uninstall`, `login`"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "versionArgs": "--version"}}])",
         "invalid type: string \"--version\", expected a sequence"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "installers": {}}}])", "invalid type: map, expected a sequence"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "installers": [{"tool": "npm", "command": ["npm"]}]}}])",
         "invalid type: sequence, expected a string"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "installers": [["npm"]]}}])",
         "invalid length 1, expected struct AgentInstaller with 2 elements"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "installers": [{"tool": "npm", "cmd": "x"}]}}])",
         "unknown field `cmd`, expected `tool` or `command`"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "uninstall": {"command": ["rm"]}}}])",
         "invalid type: sequence, expected a string"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "uninstall": []}}])",
         "invalid length 0, expected struct AgentShellCommand with 1 element"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "uninstall": {"run": "x"}}}])",
         "unknown field `run`, expected `command`"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "login": {"mode": "terminal", "command": "agent login"}}}])",
         "invalid type: string \"agent login\", expected a sequence"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "login": {"mode": {"terminal": 1}, "command": []}}}])",
         "invalid type: integer `1`, expected unit"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "login": {"mode": {"browser": 1}, "command": []}}}])",
         "unknown variant `browser`, expected `terminal`"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "login": {"mode": null, "command": []}}}])",
         "invalid type: null, expected string or map"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "login": {"command": []}}}])", "missing field `mode`"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "login": {}}}])", "missing field `mode`"},
        {R"([{"id": "a", "label": "A", "setup": {"bin": "b", "login": ["terminal"]}}])",
         "invalid length 1, expected struct AgentLogin with 2 elements"},
    };
    read_cases::expect_refusals(read_agents, cases);
}

} // namespace
