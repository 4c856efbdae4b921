// Commands and the menus that place them: the Command and MenuItem records and the map of
// menu location to items.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// Reads a manifest's commands and menus into records. read_commands and read_menus are the way in:
// each passes a reader for one element to a shared list or map helper. That reader in turn gives
// the shared record helper a table that ties each JSON key to the field it fills and says whether
// the key is required.
ReadResult<Command> read_command(const json::Value& value) {
    return record<Command>(value, "Command", [](Command& c) {
        return std::array{json::required("id", c.id),
                          json::required("title", c.title),
                          json::optional("category", c.category),
                          json::optional("icon", c.icon),
                          json::required("handler", c.handler, read_realm),
                          json::optional("arguments", c.arguments),
                          json::optional("enablement", c.enablement),
                          json::optional("slash", c.slash),
                          json::optional("remoteCallable", c.remote_callable),
                          json::optional("platforms", c.platforms)};
    });
}

ReadResult<MenuItem> read_menu_item(const json::Value& value) {
    return record<MenuItem>(value, "MenuItem", [](MenuItem& m) {
        return std::array{json::required("command", m.command), json::optional("when", m.when),
                          json::optional("group", m.group), json::optional("order", m.order)};
    });
}

} // namespace

ReadResult<std::vector<Command>> read_commands(const json::Value& value) {
    return list_of<Command>(value, read_command);
}

ReadResult<Menus> read_menus(const json::Value& value) {
    // Two readers are nested here: the map helper calls the lambda on a location's value, and the
    // lambda reads that value as a list of items.
    return json::read_map<std::vector<MenuItem>>(
        value, [](const json::Value& items) { return list_of<MenuItem>(items, read_menu_item); });
}

} // namespace manifest
