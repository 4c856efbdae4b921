// Views with their roles, contexts, presentations, window locations, smallest size and
// trust.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// Both sides are required, so a size with only a width has no reading. This reader knows nothing
// of none; read_size adds that case around it.
ReadResult<Size> read_size_record(const json::Value& value) {
    return record<Size>(value, "Size", [](Size& s) {
        return std::array{json::required("width", s.width), json::required("height", s.height)};
    });
}

} // namespace

// The result has a layer for none, and any other value must pass read_size_record in full.
// `minimumSize` in read_view uses this reader.
ReadResult<std::optional<Size>> read_size(const json::Value& value) { return or_none<Size>(value, read_size_record); }

// Only id, title, role, context and presentation are required. `entry` is optional here, unlike in
// a fence renderer or viewer, and this reader doesn't tie it to `provider`: a view with neither
// still reads, so any rule between the two belongs to a later check. Fields with a third argument
// go through their own converter or reader, and the JSON keys are camelCase where the members use
// underscores.
ReadResult<View> read_view(const json::Value& value) {
    return record<View>(value, "View", [](View& v) {
        return std::array{json::required("id", v.id),
                          json::required("title", v.title),
                          json::optional("icon", v.icon),
                          json::optional("category", v.category),
                          json::required("role", v.role, view_role_from_value),
                          json::required("context", v.context, view_context_from_value),
                          json::required("presentation", v.presentation, presentation_from_value),
                          json::optional("load", v.load, view_load_from_value),
                          json::optional("entry", v.entry),
                          json::optional("provider", v.provider),
                          json::optional("preferredLocation", v.preferred_location, read_location),
                          json::optional("allowedLocations", v.allowed_locations, read_locations),
                          json::optional("multipleInstances", v.multiple_instances),
                          json::optional("minimumSize", v.minimum_size, read_size),
                          json::optional("compact", v.compact),
                          json::optional("requiredCapabilities", v.required_capabilities),
                          json::optional("slot", v.slot),
                          json::optional("region", v.region),
                          json::optional("order", v.order),
                          json::optional("when", v.when),
                          json::optional("trust", v.trust, trust_from_value),
                          json::optional("row", v.row),
                          json::optional("platforms", v.platforms)};
    });
}

ReadResult<std::vector<View>> read_views(const json::Value& value) { return list_of<View>(value, read_view); }

} // namespace manifest
