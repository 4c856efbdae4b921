// Context items offered for URI schemes, and declared events with their schema.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// Turns JSON lists into context items and events. Each single-record reader ties JSON keys to
// members through `record`, and the list functions at the end run it through `list_of`.
ReadResult<ContextItem> read_context_item(const json::Value& value) {
    return record<ContextItem>(value, "ContextItem", [](ContextItem& c) {
        return std::array{json::required("id", c.id),           json::required("title", c.title),
                          json::required("schemes", c.schemes), json::required("handler", c.handler, read_realm),
                          json::optional("links", c.links),     json::optional("search", c.search)};
    });
}

// `schema` is required while `description` may be left out, so an event with only an id is
// refused.
ReadResult<Event> read_event(const json::Value& value) {
    return record<Event>(value, "Event", [](Event& e) {
        return std::array{json::required("id", e.id), json::optional("description", e.description),
                          json::required("schema", e.schema)};
    });
}

} // namespace

// The handler realm of an item goes through read_realm, as it does for URI handlers.
ReadResult<std::vector<ContextItem>> read_context_items(const json::Value& value) {
    return list_of<ContextItem>(value, read_context_item);
}

ReadResult<std::vector<Event>> read_events(const json::Value& value) { return list_of<Event>(value, read_event); }

} // namespace manifest
