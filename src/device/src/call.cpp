// The reader of a device call as the page hands it over.
#include "device/core.hpp"

namespace device {

core::json::Result<DeviceCall> read_json(const core::json::Value& value, core::json::Tag<DeviceCall>) {
    namespace json = core::json;
    DeviceCall call;
    call.args = nullptr;
    call.identity = nullptr;
    auto any = [](const json::Value& v) -> json::Result<json::Value> { return v; };
    // In the array form the arguments hold their place; only the epoch may be left off.
    const json::Presence args = value.is_array() ? json::Presence::required : json::Presence::defaulted;
    const json::Field fields[] = {
        json::required("pluginId", call.plugin_id),
        json::required("command", call.command),
        {"args", args, json::detail::store(call.args, any)},
        json::required("identity", call.identity, any),
        json::required("operationId", call.operation_id),
        json::optional("epoch", call.epoch),
    };
    auto read = json::read_record(value, "DeviceCall", fields, json::UnknownKeys::ignore);
    if (!read) return std::unexpected(std::move(read).error());
    return call;
}

} // namespace device
