// GwEventPayload: one gateway event for the page, {"host_id","method","params"} with the
// params kept as the raw JSON text they arrived as.
#pragma once

#include "gateway/raw.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace gateway {

struct GwEventPayload {
    std::string host_id;
    std::string method;
    OwnedRaw params;  // "null" when the event has none

    // The payload with the params turned into their compact JSON text.
    static GwEventPayload make(std::string host_id, std::string method, const nlohmann::json& params);
    // The payload with params that are already raw JSON text (copied, not re-encoded).
    static GwEventPayload from_raw(std::string host_id, std::string method, std::string_view raw_params);

    // Appends {"host_id":<id>,"method":<method>,"params":<params>} with no white space.
    void append_json(std::string& out) const;
    // The object's JSON text alone.
    std::string json() const;

    bool operator==(const GwEventPayload&) const = default;
};

// Builds the payload and hands it to the sink's `emit`.
template <class Sink>
void emit_gw_event(Sink& sink, std::string host_id, std::string method, const nlohmann::json& params) {
    sink.emit(GwEventPayload::make(std::move(host_id), std::move(method), params));
}

} // namespace gateway
