// The records that carry the account's machines: `WireMachine` as the site lists it,
// `AccountMachine` as this program keeps it (in "account_machines.json" and in what the
// page is shown), and `GatewayAccountUser`, one account linked to a machine's daemon in
// its "account.status" answer. Each is read from an object (unknown keys skipped, a key
// given twice refused by the document's parse) or from an array of its fields in order.
#pragma once

#include <core/json_read.hpp>
#include <core/json_write.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machines {

struct WireMachine {
    std::string id;
    std::optional<std::string> label;
    std::vector<std::string> relays;
    bool online = false;
    std::optional<std::int64_t> last_seen_at_ms;
    bool operator==(const WireMachine&) const = default;
};

// The site's answer to the machine list request: {"machines": [...]}.
struct WireMachines {
    std::vector<WireMachine> machines;
    bool operator==(const WireMachines&) const = default;
};

struct AccountMachine {
    std::string id;       // the endpoint id text, trimmed and lower-cased
    std::string host_id;  // "p2p:" + id
    std::string label;
    std::vector<std::string> relays;
    bool online = false;
    std::optional<std::int64_t> last_seen_at_ms;
    bool operator==(const AccountMachine&) const = default;
};

struct GatewayAccountUser {
    std::string id;
    bool operator==(const GatewayAccountUser&) const = default;
};

// "id" required; "label" string or null; "relays" (default empty) and "online" (default
// false) refuse null; "last_seen_at_ms" a signed 64-bit integer or null. The array form
// needs at least the id.
core::json::Result<WireMachine> read_json(const core::json::Value& value, core::json::Tag<WireMachine>);
core::json::Result<WireMachines> read_json(const core::json::Value& value, core::json::Tag<WireMachines>);
// All members required but "last_seen_at_ms"; the array form needs all six.
core::json::Result<AccountMachine> read_json(const core::json::Value& value, core::json::Tag<AccountMachine>);
core::json::Result<GatewayAccountUser> read_json(const core::json::Value& value, core::json::Tag<GatewayAccountUser>);

// The members in declared order, an unknown last-seen time as null.
void write_json(core::json::Writer& writer, const AccountMachine& machine);
core::json::OrderedValue to_json(const AccountMachine& machine);

// The site's answer body. Fails with the JSON reader's text and place: syntax, a key
// given twice anywhere, anything but blanks after the value, or a refused record.
[[nodiscard]] core::json::Result<WireMachines> parse_wire_machines(std::string_view body);

// The "users" list of an "account.status" answer.
[[nodiscard]] core::json::Result<std::vector<GatewayAccountUser>> read_gateway_account_users(const core::json::Value& users);

} // namespace machines
