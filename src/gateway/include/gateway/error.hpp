// GatewayError: the one failure type of a request to a gateway daemon, with its text for
// people and logs and its JSON object for the page (told apart by "type").
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace gateway {

class GatewayError {
public:
    enum class Kind : std::uint8_t { cancelled, not_connected, transport, rpc, protocol_mismatch, timeout, incompatible };

    static GatewayError cancelled() { return GatewayError(Kind::cancelled); }
    static GatewayError not_connected(std::string host_id);
    static GatewayError transport(std::string message);
    static GatewayError rpc(std::int64_t code, std::string message);
    static GatewayError protocol_mismatch(std::uint64_t client, std::uint64_t gateway);
    static GatewayError timeout(std::string host_id, std::uint64_t ms);
    static GatewayError incompatible(std::optional<std::string> gateway, std::optional<std::string> expected);

    Kind kind() const { return m_kind; }
    // The machine id of not_connected and timeout; empty otherwise.
    const std::string& host_id() const { return m_host_id; }
    // The text of transport and the daemon's message of rpc; empty otherwise.
    const std::string& message() const { return m_message; }
    std::int64_t code() const { return m_code; }
    std::uint64_t client() const { return m_client; }
    std::uint64_t gateway() const { return m_gateway; }
    std::uint64_t ms() const { return m_ms; }
    const std::optional<std::string>& gateway_version() const { return m_gateway_version; }
    const std::optional<std::string>& expected() const { return m_expected; }

    // "request cancelled", "not connected to host `<id>`", "transport error: <text>",
    // "gateway error <code>: <message>", "protocol mismatch: client speaks <c>, gateway
    // speaks <g>", "request to host `<id>` timed out after <ms>ms", "gateway is
    // incompatible (gateway <v>, app expects <e>)" with "unknown" for a missing version.
    std::string text() const;

    bool operator==(const GatewayError&) const = default;

private:
    explicit GatewayError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    std::string m_host_id;
    std::string m_message;
    std::int64_t m_code = 0;
    std::uint64_t m_client = 0;
    std::uint64_t m_gateway = 0;
    std::uint64_t m_ms = 0;
    std::optional<std::string> m_gateway_version;
    std::optional<std::string> m_expected;
};

// The kind's name as the page sees it under "type": "cancelled", "not_connected", ...
std::string_view kind_name(GatewayError::Kind kind);

// The page's JSON object: "type" and the kind's own members, nothing else.
[[nodiscard]] nlohmann::ordered_json gateway_error_json(const GatewayError& error);

} // namespace gateway
