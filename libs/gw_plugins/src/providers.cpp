// Context providers, with the realm of their handler and their scopes, and draft filters.
#include "gw_plugins/records.hpp"

#include "reading.hpp"

namespace manifest {

using namespace reading;

namespace {

// Reads the lists of context providers and draft filters from JSON. Each public reader passes a
// record reader to list_of, which runs it per element, and the record's key table ties JSON keys
// to the members they fill.
ReadResult<std::vector<Scope>> read_scopes(const json::Value& value) { return list_of<Scope>(value, scope_from_value); }

ReadResult<ContextProvider> read_context_provider(const json::Value& value) {
    return record<ContextProvider>(value, "ContextProvider", [](ContextProvider& p) {
        return std::array{json::required("id", p.id), json::required("title", p.title),
                          json::required("handler", p.handler, read_realm),
                          json::required("scopes", p.scopes, read_scopes)};
    });
}

ReadResult<DraftFilter> read_draft_filter(const json::Value& value) {
    return record<DraftFilter>(value, "DraftFilter", [](DraftFilter& f) {
        return std::array{json::required("id", f.id), json::required("title", f.title)};
    });
}

} // namespace

// The first provider that fails ends the read, so the caller gets an error and no partial list;
// draft filters behave alike.
ReadResult<std::vector<ContextProvider>> read_context_providers(const json::Value& value) {
    return list_of<ContextProvider>(value, read_context_provider);
}

ReadResult<std::vector<DraftFilter>> read_draft_filters(const json::Value& value) {
    return list_of<DraftFilter>(value, read_draft_filter);
}

} // namespace manifest
