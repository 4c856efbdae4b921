// Event payload text: one buffer sized for its parts, params copied as they are.
#include "gateway/event_payload.hpp"

#include "core/json_write.hpp"

#include <algorithm>

namespace gateway {
namespace {

// Writes an event as a JSON object with host_id, method and params. The two names are escaped by
// append_string, while params are already JSON text and are copied in verbatim.
void append_string(std::string& out, std::string_view s) {
    core::json::Writer w;
    w.string(s);
    if (auto text = std::move(w).finish()) {
        out += *text;
    } else {
        // Taken when the strict writer refuses the string: invalid UTF-8 is replaced by U+FFFD, so
        // the payload still gets a value.
        out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

} // namespace

GwEventPayload GwEventPayload::make(std::string host_id, std::string method, const nlohmann::json& params) {
    return GwEventPayload{std::move(host_id), std::move(method), raw_json(params)};
}

GwEventPayload GwEventPayload::from_raw(std::string host_id, std::string method, std::string_view raw_params) {
    // The text is not checked here; anything but one complete JSON value would break the object
    // append_json builds.
    return GwEventPayload{std::move(host_id), std::move(method), OwnedRaw{std::string(raw_params)}};
}

void GwEventPayload::append_json(std::string& out) const {
    // Grow geometrically: batches are built by appending payload after payload.
    std::size_t needed = out.size() + host_id.size() + method.size() + params.text.size() + 50;
    // Keys, punctuation and quotes take 36 of the 50 spare bytes, leaving 14 for escapes.
    if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() * 2));
    out += "{\"host_id\":";
    append_string(out, host_id);
    out += ",\"method\":";
    append_string(out, method);
    out += ",\"params\":";
    out += params.text;
    out += '}';
}

std::string GwEventPayload::json() const {
    std::string out;
    append_json(out);
    return out;
}

} // namespace gateway
