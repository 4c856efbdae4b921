// Everything a plugin contributes, as the manifest section's `contributes` object holds it:
// 26 keys, each read whole by the reader of its kind (records.hpp, connection.hpp). Every
// key has a default, so `{}` and `[]` are complete records; afterwards an absent list and
// an empty one are the same, and only the URI handler keeps "not declared" (none) apart.
#pragma once

#include "gw_plugins/connection.hpp"
#include "gw_plugins/enums.hpp"
#include "gw_plugins/records.hpp"

#include "core/json_read.hpp"

#include <optional>
#include <vector>

namespace manifest {

struct Contributes {
    std::vector<Command> commands;
    Menus menus;
    std::vector<Keybinding> keybindings;
    std::vector<View> views;
    std::vector<Theme> themes;
    std::vector<Setting> settings;
    std::vector<ContextProvider> context_providers;
    std::vector<DraftFilter> draft_filters;
    std::vector<Renderer> renderers;
    std::vector<EventSubscription> event_subscriptions;
    std::vector<Job> jobs;
    std::vector<Tool> tools;
    std::vector<Hook> hooks;
    std::vector<FenceRenderer> fence_renderers;
    std::vector<Viewer> viewers;
    std::vector<LinkHandler> link_handlers;
    std::optional<UriHandler> uri_handler;
    std::vector<SlashCommand> slash_commands;
    std::vector<McpServer> mcp_servers;
    std::vector<Skill> skills;
    std::vector<Subagent> subagents;
    std::vector<Agent> agents;
    std::vector<Connection> connections;
    std::vector<ContextItem> context_items;
    std::vector<ContextKey> context_keys;
    std::vector<Event> events;
    bool operator==(const Contributes&) const = default;
};

// An object (entries in byte order, an unknown key refused with all 26 keys in table
// order) or an array of up to 26 rows in table order; anything else fails with "invalid
// type: <found>, expected struct Contributes". Null under a list key fails in its list
// reader ("expected a sequence"), under `menus` with "expected a map"; under `uriHandler`
// it is none.
[[nodiscard]] ReadResult<Contributes> read_contributes(const core::json::Value& value);

} // namespace manifest
