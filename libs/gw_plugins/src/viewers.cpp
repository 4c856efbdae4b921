// Fence renderers of fenced blocks and file viewers with their match.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// The two-argument form of json::optional leaves the text of a field to the default reading, while
// `when` goes through fence_when_from_value. std::array deduces one element type from its entries,
// so json::required and json::optional must return the same type here.
ReadResult<FenceRenderer> read_fence_renderer(const json::Value& value) {
    return record<FenceRenderer>(value, "FenceRenderer", [](FenceRenderer& f) {
        return std::array{json::required("id", f.id), json::required("languages", f.languages),
                          json::required("entry", f.entry), json::optional("when", f.when, fence_when_from_value),
                          json::optional("platforms", f.platforms)};
    });
}

// A viewer cannot be read without its `match`, which has a reader of its own.
ReadResult<Viewer> read_viewer(const json::Value& value) {
    return record<Viewer>(value, "Viewer", [](Viewer& v) {
        return std::array{json::required("id", v.id),
                          json::required("title", v.title),
                          json::required("match", v.match, read_viewer_match),
                          json::required("entry", v.entry),
                          json::optional("edit", v.edit),
                          json::optional("platforms", v.platforms)};
    });
}

} // namespace

// Defined outside the unnamed namespace because read_viewer uses it earlier through its header
// declaration. Both keys are optional, so a match that names neither extensions nor MIME types
// isn't refused here for a missing field.
ReadResult<ViewerMatch> read_viewer_match(const json::Value& value) {
    return record<ViewerMatch>(value, "ViewerMatch", [](ViewerMatch& m) {
        return std::array{json::optional("extensions", m.extensions), json::optional("mimeTypes", m.mime_types)};
    });
}

ReadResult<std::vector<FenceRenderer>> read_fence_renderers(const json::Value& value) {
    return list_of<FenceRenderer>(value, read_fence_renderer);
}

ReadResult<std::vector<Viewer>> read_viewers(const json::Value& value) { return list_of<Viewer>(value, read_viewer); }

} // namespace manifest
