// Link handlers, the plugin's URI handler and slash commands.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// Turns JSON values into link handler, URI handler and slash command records. Each reader in the
// unnamed namespace ties JSON keys to the members of one record and leaves the reading to
// `record`. The functions after it apply those readers through `list_of` for lists, or `or_none`
// where the result is optional.
ReadResult<LinkHandler> read_link_handler(const json::Value& value) {
    return record<LinkHandler>(value, "LinkHandler", [](LinkHandler& l) {
        return std::array{json::required("id", l.id), json::required("title", l.title),
                          json::required("patterns", l.patterns), json::optional("platforms", l.platforms)};
    });
}

ReadResult<UriHandler> read_uri_handler_record(const json::Value& value) {
    // No null test for `handler` here: null fails in the realm reader.
    return record<UriHandler>(value, "UriHandler", [](UriHandler& u) {
        return std::array{json::required("handler", u.handler, read_realm)};
    });
}

ReadResult<SlashCommand> read_slash_command(const json::Value& value) {
    return record<SlashCommand>(value, "SlashCommand", [](SlashCommand& s) {
        // Only name, description and kind are required. `handler` and `command` are both optional,
        // so this table does not tie either one to the kind.
        return std::array{json::required("name", s.name),
                          json::required("description", s.description),
                          json::required("kind", s.kind, slash_kind_from_value),
                          json::optional("handler", s.handler, read_realm),
                          json::optional("command", s.command),
                          json::optional("argumentHint", s.argument_hint),
                          json::optional("complete", s.complete),
                          json::optional("platforms", s.platforms)};
    });
}

} // namespace

ReadResult<std::vector<LinkHandler>> read_link_handlers(const json::Value& value) {
    return list_of<LinkHandler>(value, read_link_handler);
}

// A successful read can still hold no handler, so two tests are needed: one for the result, one
// for the optional inside it.
ReadResult<std::optional<UriHandler>> read_uri_handler(const json::Value& value) {
    return or_none<UriHandler>(value, read_uri_handler_record);
}

ReadResult<std::vector<SlashCommand>> read_slash_commands(const json::Value& value) {
    return list_of<SlashCommand>(value, read_slash_command);
}

} // namespace manifest
