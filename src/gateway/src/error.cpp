// GatewayError texts and its JSON object.
#include "gateway/error.hpp"

#include <fmt/format.h>

namespace gateway {

// Builds gateway errors and renders them in two forms: a sentence for people through text(), and a
// tagged object for programs through gateway_error_json. Each factory sets the kind and just the
// fields that kind uses, and both renderers switch on the kind to read those same fields. A new
// kind therefore needs a case in text(), kind_name and gateway_error_json alike.
GatewayError GatewayError::not_connected(std::string host_id) {
    GatewayError e(Kind::not_connected);
    e.m_host_id = std::move(host_id);
    return e;
}

GatewayError GatewayError::transport(std::string message) {
    GatewayError e(Kind::transport);
    e.m_message = std::move(message);
    return e;
}

GatewayError GatewayError::rpc(std::int64_t code, std::string message) {
    GatewayError e(Kind::rpc);
    e.m_code = code;
    e.m_message = std::move(message);
    return e;
}

GatewayError GatewayError::protocol_mismatch(std::uint64_t client, std::uint64_t gateway) {
    GatewayError e(Kind::protocol_mismatch);
    e.m_client = client;
    e.m_gateway = gateway;
    return e;
}

GatewayError GatewayError::timeout(std::string host_id, std::uint64_t ms) {
    GatewayError e(Kind::timeout);
    e.m_host_id = std::move(host_id);
    e.m_ms = ms;
    return e;
}

// Either version may be absent; the absence is kept, not filled in here, so that text() can print
// "unknown" while the JSON carries null.
GatewayError GatewayError::incompatible(std::optional<std::string> gateway, std::optional<std::string> expected) {
    GatewayError e(Kind::incompatible);
    e.m_gateway_version = std::move(gateway);
    e.m_expected = std::move(expected);
    return e;
}

// Reads only the fields belonging to the kind. For example, timeout("a", 500) gives "request to
// host `a` timed out after 500ms".
std::string GatewayError::text() const {
    switch (m_kind) {
    case Kind::cancelled: return "request cancelled";
    case Kind::not_connected: return fmt::format("not connected to host `{}`", m_host_id);
    case Kind::transport: return fmt::format("transport error: {}", m_message);
    case Kind::rpc: return fmt::format("gateway error {}: {}", m_code, m_message);
    case Kind::protocol_mismatch:
        return fmt::format("protocol mismatch: client speaks {}, gateway speaks {}", m_client, m_gateway);
    case Kind::timeout: return fmt::format("request to host `{}` timed out after {}ms", m_host_id, m_ms);
    case Kind::incompatible:
        return fmt::format("gateway is incompatible (gateway {}, app expects {})", m_gateway_version.value_or("unknown"),
                           m_expected.value_or("unknown"));
    }
    // Reached only by a value outside the listed kinds, since every case returns.
    return {};
}

// These names are the "type" values in the JSON, so changing one changes what its readers must
// match.
std::string_view kind_name(GatewayError::Kind kind) {
    switch (kind) {
    case GatewayError::Kind::cancelled: return "cancelled";
    case GatewayError::Kind::not_connected: return "not_connected";
    case GatewayError::Kind::transport: return "transport";
    case GatewayError::Kind::rpc: return "rpc";
    case GatewayError::Kind::protocol_mismatch: return "protocol_mismatch";
    case GatewayError::Kind::timeout: return "timeout";
    case GatewayError::Kind::incompatible: return "incompatible";
    }
    return {};
}

nlohmann::ordered_json gateway_error_json(const GatewayError& e) {
    // The ordered type keeps insertion order, so "type" comes first: timeout("a", 500) becomes
    // {"type":"timeout","host_id":"a","ms":500}.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = std::string(kind_name(e.kind()));
    auto optional_text = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    switch (e.kind()) {
    case GatewayError::Kind::cancelled: break;
    case GatewayError::Kind::not_connected: out["host_id"] = e.host_id(); break;
    case GatewayError::Kind::transport: out["message"] = e.message(); break;
    case GatewayError::Kind::rpc:
        out["code"] = e.code();
        out["message"] = e.message();
        break;
    case GatewayError::Kind::protocol_mismatch:
        out["client"] = e.client();
        // A number here, whereas the incompatible kind uses the same "gateway" key for a version
        // string or null; readers have to look at "type" first.
        out["gateway"] = e.gateway();
        break;
    case GatewayError::Kind::timeout:
        out["host_id"] = e.host_id();
        out["ms"] = e.ms();
        break;
    case GatewayError::Kind::incompatible:
        out["gateway"] = optional_text(e.gateway_version());
        out["expected"] = optional_text(e.expected());
        break;
    }
    return out;
}

} // namespace gateway
