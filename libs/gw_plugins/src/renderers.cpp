// Renderers of content types and event subscriptions.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// Reads content renderers and event subscriptions from JSON arrays. The public readers pass a
// record reader to list_of, and that reader's key table binds JSON keys to members, with a
// converter where the member is not read by default.
ReadResult<Renderer> read_renderer(const json::Value& value) {
    return record<Renderer>(value, "Renderer", [](Renderer& r) {
        return std::array{json::required("id", r.id),
                          json::required("contentTypes", r.content_types),
                          json::optional("schemaRange", r.schema_range),
                          json::required("entry", r.entry),
                          json::optional("trust", r.trust, trust_from_value),
                          json::optional("platforms", r.platforms)};
    });
}

// Unlike a renderer, a subscription has no optional key: scope and durability must both be stated.
ReadResult<EventSubscription> read_event_subscription(const json::Value& value) {
    return record<EventSubscription>(value, "EventSubscription", [](EventSubscription& e) {
        return std::array{json::required("id", e.id), json::required("event", e.event),
                          json::required("scope", e.scope, scope_from_value),
                          json::required("durability", e.durability, durability_from_value)};
    });
}

} // namespace

// A failing element ends the read with its error, so a caller does not see a shortened list.
ReadResult<std::vector<Renderer>> read_renderers(const json::Value& value) {
    return list_of<Renderer>(value, read_renderer);
}

ReadResult<std::vector<EventSubscription>> read_event_subscriptions(const json::Value& value) {
    return list_of<EventSubscription>(value, read_event_subscription);
}

} // namespace manifest
