// The contribution records of a plugin manifest and their readers: every value under the
// contributes object except the declared connections (connection.hpp). Each record keeps
// its keys in the order of its key table, which is also the order of its array form and of
// the key list in its "unknown field" failure. An optional key that is absent or null is
// none, never an empty list or false. Readers test JSON kinds, key names and enumeration
// names only; what the values mean is for the validation.
#pragma once

#include "gw_plugins/enums.hpp"

#include "core/json_read.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace manifest {

// A JSON object taken whole (command arguments, tool and event schemas), keys in
// ascending byte order, values as parsed.
using JsonObject = std::map<std::string, core::json::Value>;
using Strings = std::vector<std::string>;

// A JSON number with the representation the parse gave it: 3 is unsigned, -3 signed and
// 3.0 floating point.
using Number = std::variant<std::uint64_t, std::int64_t, double>;
// A setting's default (untagged enum Scalar: boolean, then number, then string).
using Scalar = std::variant<bool, Number, std::string>;
// One allowed value of a setting (untagged enum EnumValue: number, then string).
using EnumValue = std::variant<Number, std::string>;

struct Command {
    std::string id;
    std::string title;
    std::optional<std::string> category;
    std::optional<std::string> icon;
    Realm handler = Realm::client;
    std::optional<JsonObject> arguments;
    std::optional<std::string> enablement;
    std::optional<std::string> slash;
    std::optional<bool> remote_callable;
    std::optional<Strings> platforms;
    bool operator==(const Command&) const = default;
};

struct MenuItem {
    std::string command;
    std::optional<std::string> when;
    std::optional<std::string> group;
    std::optional<std::int64_t> order;
    bool operator==(const MenuItem&) const = default;
};

// Menu location name (any string) to the items at that location.
using Menus = std::map<std::string, std::vector<MenuItem>>;

struct Keybinding {
    std::string command;
    std::string key;
    std::optional<std::string> mac;
    std::optional<std::string> win;
    std::optional<std::string> linux;
    std::optional<std::string> when;
    bool operator==(const Keybinding&) const = default;
};

struct Theme {
    std::string id;
    std::string label;
    ThemeMode mode = ThemeMode::light;
    std::optional<ThemeContrast> contrast;
    std::optional<std::string> family;
    std::string path;
    bool operator==(const Theme&) const = default;
};

struct Setting {
    std::string id;
    std::string title;
    std::optional<std::string> description;
    SettingScope scope = SettingScope::device;
    SettingType type = SettingType::boolean;
    Scalar default_value;  // key `default`
    std::optional<std::vector<EnumValue>> enum_values;  // key `enum`
    std::optional<double> minimum;
    std::optional<double> maximum;
    bool operator==(const Setting&) const = default;
};

struct ContextProvider {
    std::string id;
    std::string title;
    Realm handler = Realm::client;
    std::vector<Scope> scopes;
    bool operator==(const ContextProvider&) const = default;
};

struct DraftFilter {
    std::string id;
    std::string title;
    bool operator==(const DraftFilter&) const = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

struct View {
    std::string id;
    std::string title;
    std::optional<std::string> icon;
    std::optional<std::string> category;
    ViewRole role = ViewRole::navigation;
    ViewContext context = ViewContext::global;
    Presentation presentation = Presentation::native;
    std::optional<ViewLoad> load;
    std::optional<std::string> entry;
    std::optional<std::string> provider;
    std::optional<Location> preferred_location;
    std::optional<std::vector<Location>> allowed_locations;
    std::optional<bool> multiple_instances;
    std::optional<Size> minimum_size;
    std::optional<bool> compact;
    std::optional<Strings> required_capabilities;
    std::optional<std::string> slot;
    std::optional<std::string> region;
    std::optional<std::uint32_t> order;
    std::optional<std::string> when;
    std::optional<Trust> trust;
    std::optional<bool> row;
    std::optional<Strings> platforms;
    bool operator==(const View&) const = default;
};

struct Renderer {
    std::string id;
    Strings content_types;
    std::optional<std::string> schema_range;
    std::string entry;
    std::optional<Trust> trust;
    std::optional<Strings> platforms;
    bool operator==(const Renderer&) const = default;
};

struct EventSubscription {
    std::string id;
    std::string event;
    Scope scope = Scope::host;
    Durability durability = Durability::ephemeral;
    bool operator==(const EventSubscription&) const = default;
};

struct Job {
    std::string id;
    std::optional<std::string> title;
    std::uint32_t input_schema_version = 0;
    std::optional<std::uint32_t> checkpoint_schema_version;
    bool operator==(const Job&) const = default;
};

struct Tool {
    std::string id;
    std::string description;
    JsonObject input_schema;
    std::optional<JsonObject> output_schema;
    SideEffect side_effect = SideEffect::none;
    bool operator==(const Tool&) const = default;
};

struct Hook {
    std::string id;
    std::string hook;
    std::optional<bool> policy;
    std::optional<std::vector<HookRead>> reads;
    std::optional<Strings> platforms;
    bool operator==(const Hook&) const = default;
};

struct FenceRenderer {
    std::string id;
    Strings languages;
    std::string entry;
    std::optional<FenceWhen> when;
    std::optional<Strings> platforms;
    bool operator==(const FenceRenderer&) const = default;
};

struct ViewerMatch {
    std::optional<Strings> extensions;
    std::optional<Strings> mime_types;
    bool operator==(const ViewerMatch&) const = default;
};

struct Viewer {
    std::string id;
    std::string title;
    ViewerMatch match;
    std::string entry;
    std::optional<bool> edit;
    std::optional<Strings> platforms;
    bool operator==(const Viewer&) const = default;
};

struct LinkHandler {
    std::string id;
    std::string title;
    Strings patterns;
    std::optional<Strings> platforms;
    bool operator==(const LinkHandler&) const = default;
};

struct UriHandler {
    Realm handler = Realm::client;
    bool operator==(const UriHandler&) const = default;
};

struct SlashCommand {
    std::string name;
    std::string description;
    SlashKind kind = SlashKind::prompt;
    std::optional<Realm> handler;
    std::optional<std::string> command;
    std::optional<std::string> argument_hint;
    std::optional<bool> complete;
    std::optional<Strings> platforms;
    bool operator==(const SlashCommand&) const = default;
};

struct McpServer {
    std::string id;
    std::string title;
    std::optional<Strings> command;  // the program, then its arguments
    std::optional<std::string> url;
    McpScope scope = McpScope::workspace;
    // Set by validation when the command's first element was written as a package path
    // (it held a "/"): after normalization "./node" reads "node", which may also be a
    // declared program's name, and only this says which one the server runs.
    bool runs_package_file = false;
    bool operator==(const McpServer&) const = default;
};

struct Skill {
    std::string id;
    std::optional<std::string> title;
    std::string path;
    bool operator==(const Skill&) const = default;
};

struct Subagent {
    std::string id;
    std::string title;
    std::string path;
    bool operator==(const Subagent&) const = default;
};

struct ContextKey {
    std::string id;
    ContextKeyType type = ContextKeyType::boolean;
    std::optional<std::string> description;
    bool operator==(const ContextKey&) const = default;
};

struct AgentInstaller {
    std::string tool;
    std::string command;  // one command line
    bool operator==(const AgentInstaller&) const = default;
};

struct AgentShellCommand {
    std::string command;  // one command line
    bool operator==(const AgentShellCommand&) const = default;
};

struct AgentLogin {
    LoginMode mode = LoginMode::terminal;
    Strings command;  // the program and its arguments
    bool operator==(const AgentLogin&) const = default;
};

struct AgentSetup {
    std::string bin;
    std::optional<Strings> version_args;
    std::optional<std::string> min_version;
    std::optional<std::vector<AgentInstaller>> installers;
    std::optional<AgentShellCommand> uninstall;
    std::optional<AgentLogin> login;
    bool operator==(const AgentSetup&) const = default;
};

struct Agent {
    std::string id;
    std::string label;
    std::optional<std::string> icon;
    std::optional<AgentSetup> setup;
    bool operator==(const Agent&) const = default;
};

struct ContextItem {
    std::string id;
    std::string title;
    Strings schemes;
    Realm handler = Realm::client;
    std::optional<Strings> links;
    std::optional<bool> search;
    bool operator==(const ContextItem&) const = default;
};

struct Event {
    std::string id;
    std::optional<std::string> description;
    JsonObject schema;
    bool operator==(const Event&) const = default;
};

// ---------------------------------------------------------------------------------------
// Readers of the contributes keys. A list reader takes a JSON array (anything else, null
// included, fails with "invalid type: <found>, expected a sequence") and reads each element
// as its record in object or array form ("invalid type: <found>, expected struct <Name>"
// for another kind); the first failing element ends the read with its failure unchanged.

[[nodiscard]] ReadResult<std::vector<Command>> read_commands(const core::json::Value& value);
// A JSON object ("expected a map") whose every value is a JSON array of MenuItem.
[[nodiscard]] ReadResult<Menus> read_menus(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Keybinding>> read_keybindings(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Theme>> read_themes(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Setting>> read_settings(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<ContextProvider>> read_context_providers(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<DraftFilter>> read_draft_filters(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<View>> read_views(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Renderer>> read_renderers(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<EventSubscription>> read_event_subscriptions(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Job>> read_jobs(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Tool>> read_tools(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Hook>> read_hooks(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<FenceRenderer>> read_fence_renderers(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Viewer>> read_viewers(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<LinkHandler>> read_link_handlers(const core::json::Value& value);
// Null is none, tested before the record is read.
[[nodiscard]] ReadResult<std::optional<UriHandler>> read_uri_handler(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<SlashCommand>> read_slash_commands(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<McpServer>> read_mcp_servers(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Skill>> read_skills(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Subagent>> read_subagents(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<ContextKey>> read_context_keys(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Agent>> read_agents(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<ContextItem>> read_context_items(const core::json::Value& value);
[[nodiscard]] ReadResult<std::vector<Event>> read_events(const core::json::Value& value);

// ---------------------------------------------------------------------------------------
// Readers of single values below the lists.

// "data did not match any variant of untagged enum Scalar" / "... EnumValue".
[[nodiscard]] ReadResult<Scalar> read_scalar(const core::json::Value& value);
[[nodiscard]] ReadResult<EnumValue> read_enum_value(const core::json::Value& value);
// Null is none; otherwise "a sequence" of EnumValue.
[[nodiscard]] ReadResult<std::optional<std::vector<EnumValue>>> read_enum_values(const core::json::Value& value);
[[nodiscard]] ReadResult<View> read_view(const core::json::Value& value);
// Null is none; otherwise a Size record.
[[nodiscard]] ReadResult<std::optional<Size>> read_size(const core::json::Value& value);
// Null is refused ("expected struct ViewerMatch"); both keys are optional.
[[nodiscard]] ReadResult<ViewerMatch> read_viewer_match(const core::json::Value& value);
// Null is none for each of these; otherwise the record (or a list of them).
[[nodiscard]] ReadResult<std::optional<AgentSetup>> read_agent_setup(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<std::vector<AgentInstaller>>> read_agent_installers(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<AgentShellCommand>> read_agent_shell_command(const core::json::Value& value);
[[nodiscard]] ReadResult<std::optional<AgentLogin>> read_agent_login(const core::json::Value& value);

} // namespace manifest
