// The contributes record: each of its 26 keys handed whole to the reader of its kind.
#include "gw_plugins/contributes.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

// Fills one Contributes record from a table in which each row names a JSON key, the field it sets
// and the reader for its value. Nothing inside a value is judged here: commands go to
// read_commands, connections to read_connections, and so on, each reader seeing only its own
// value. No row looks at another's result, so a rule that spans two kinds, such as a menu item
// naming a declared command, has no place in this table. The lambda builds the table for the
// record it is handed, so the rows refer to that record's fields.
ReadResult<Contributes> read_contributes(const json::Value& value) {
    // Every row has a default: the list readers refuse null themselves, and the URI
    // handler's reader gives none for it.
    return record<Contributes>(value, "Contributes", [](Contributes& c) {
        // std::array deduces both its element type and its length from the rows, so they must all
        // have one type, and a new row needs no count changed. Keys are camelCase and fields
        // snake_case: "mcpServers" fills mcp_servers.
        return std::array{json::defaulted("commands", c.commands, read_commands),
                          json::defaulted("menus", c.menus, read_menus),
                          json::defaulted("keybindings", c.keybindings, read_keybindings),
                          json::defaulted("views", c.views, read_views),
                          json::defaulted("themes", c.themes, read_themes),
                          json::defaulted("settings", c.settings, read_settings),
                          json::defaulted("contextProviders", c.context_providers, read_context_providers),
                          json::defaulted("draftFilters", c.draft_filters, read_draft_filters),
                          json::defaulted("renderers", c.renderers, read_renderers),
                          json::defaulted("eventSubscriptions", c.event_subscriptions, read_event_subscriptions),
                          json::defaulted("jobs", c.jobs, read_jobs),
                          json::defaulted("tools", c.tools, read_tools),
                          json::defaulted("hooks", c.hooks, read_hooks),
                          json::defaulted("fenceRenderers", c.fence_renderers, read_fence_renderers),
                          json::defaulted("viewers", c.viewers, read_viewers),
                          json::defaulted("linkHandlers", c.link_handlers, read_link_handlers),
                          json::defaulted("uriHandler", c.uri_handler, read_uri_handler),
                          json::defaulted("slashCommands", c.slash_commands, read_slash_commands),
                          json::defaulted("mcpServers", c.mcp_servers, read_mcp_servers),
                          json::defaulted("skills", c.skills, read_skills),
                          json::defaulted("subagents", c.subagents, read_subagents),
                          json::defaulted("agents", c.agents, read_agents),
                          json::defaulted("connections", c.connections, read_connections),
                          json::defaulted("contextItems", c.context_items, read_context_items),
                          json::defaulted("contextKeys", c.context_keys, read_context_keys),
                          json::defaulted("events", c.events, read_events)};
    });
}

} // namespace manifest
