// MCP servers, skills, subagents and context keys.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// Reads MCP servers, skills, subagents and context keys from JSON arrays, one record reader per
// kind, each applied to the elements by list_of. For a server, command and url are separate
// optional keys, and this table sets no rule between them.
ReadResult<McpServer> read_mcp_server(const json::Value& value) {
    return record<McpServer>(value, "McpServer", [](McpServer& m) {
        return std::array{json::required("id", m.id), json::required("title", m.title),
                          json::optional("command", m.command), json::optional("url", m.url),
                          json::required("scope", m.scope, mcp_scope_from_value)};
    });
}

// A skill may leave out its title, whereas a subagent must give one; otherwise the two tables ask
// for the same keys.
ReadResult<Skill> read_skill(const json::Value& value) {
    return record<Skill>(value, "Skill", [](Skill& s) {
        return std::array{json::required("id", s.id), json::optional("title", s.title), json::required("path", s.path)};
    });
}

ReadResult<Subagent> read_subagent(const json::Value& value) {
    return record<Subagent>(value, "Subagent", [](Subagent& s) {
        return std::array{json::required("id", s.id), json::required("title", s.title), json::required("path", s.path)};
    });
}

// The type goes through a converter, while id and description use the default reader.
ReadResult<ContextKey> read_context_key(const json::Value& value) {
    return record<ContextKey>(value, "ContextKey", [](ContextKey& k) {
        return std::array{json::required("id", k.id), json::required("type", k.type, context_key_type_from_value),
                          json::optional("description", k.description)};
    });
}

} // namespace

// Elements keep their array order, and the first failure replaces the whole list with an error;
// the three readers below work the same way.
ReadResult<std::vector<McpServer>> read_mcp_servers(const json::Value& value) {
    return list_of<McpServer>(value, read_mcp_server);
}

ReadResult<std::vector<Skill>> read_skills(const json::Value& value) { return list_of<Skill>(value, read_skill); }

ReadResult<std::vector<Subagent>> read_subagents(const json::Value& value) {
    return list_of<Subagent>(value, read_subagent);
}

ReadResult<std::vector<ContextKey>> read_context_keys(const json::Value& value) {
    return list_of<ContextKey>(value, read_context_key);
}

} // namespace manifest
