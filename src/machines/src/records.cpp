// Readers and writers of the machine records on the core strict JSON reader.
#include "machines/records.hpp"

namespace machines {

namespace json = core::json;

json::Result<WireMachine> read_json(const json::Value& value, json::Tag<WireMachine>) {
    WireMachine m;
    auto read = json::read_record(value, "WireMachine",
                                  {json::required("id", m.id), json::optional("label", m.label),
                                   json::defaulted("relays", m.relays), json::defaulted("online", m.online),
                                   json::optional("last_seen_at_ms", m.last_seen_at_ms)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return m;
}

json::Result<WireMachines> read_json(const json::Value& value, json::Tag<WireMachines>) {
    WireMachines list;
    auto read = json::read_record(value, "WireMachines", {json::required("machines", list.machines)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return list;
}

json::Result<AccountMachine> read_json(const json::Value& value, json::Tag<AccountMachine>) {
    constexpr std::size_t fields = 6;
    AccountMachine m;
    auto read = json::read_record(value, "AccountMachine",
                                  {json::required("id", m.id), json::required("host_id", m.host_id),
                                   json::required("label", m.label), json::required("relays", m.relays),
                                   json::required("online", m.online),
                                   json::optional("last_seen_at_ms", m.last_seen_at_ms)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    // By position the last-seen time may not be left off: only a key can be absent.
    if (value.is_array() && value.size() < fields) {
        return std::unexpected(json::Error{"invalid length " + std::to_string(value.size()) +
                                           ", expected struct AccountMachine with 6 elements"});
    }
    return m;
}

json::Result<GatewayAccountUser> read_json(const json::Value& value, json::Tag<GatewayAccountUser>) {
    GatewayAccountUser user;
    auto read = json::read_record(value, "GatewayAccountUser", {json::required("id", user.id)},
                                  json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return user;
}

json::OrderedValue to_json(const AccountMachine& m) {
    json::OrderedValue out = json::OrderedValue::object();
    out["id"] = m.id;
    out["host_id"] = m.host_id;
    out["label"] = m.label;
    out["relays"] = m.relays;
    out["online"] = m.online;
    out["last_seen_at_ms"] = m.last_seen_at_ms ? json::OrderedValue(*m.last_seen_at_ms) : json::OrderedValue(nullptr);
    return out;
}

void write_json(json::Writer& writer, const AccountMachine& m) {
    json::write_object(writer, json::member("id", m.id), json::member("host_id", m.host_id),
                       json::member("label", m.label), json::member("relays", m.relays),
                       json::member("online", m.online), json::member("last_seen_at_ms", m.last_seen_at_ms));
}

json::Result<WireMachines> parse_wire_machines(std::string_view body) {
    auto value = json::parse(body, {.duplicate_keys = json::DuplicateKeys::refuse});
    if (!value) return std::unexpected(std::move(value).error());
    return json::read<WireMachines>(*value);
}

json::Result<std::vector<GatewayAccountUser>> read_gateway_account_users(const json::Value& users) {
    return json::read<std::vector<GatewayAccountUser>>(users);
}

} // namespace machines
