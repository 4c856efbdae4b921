// The device broker's params reader and the receipt key: any JSON params either read as the
// record (an object with exactly a string "id", or a one-string array) or fail with
// InvalidArgument, not retryable, "invalid params: ..."; "invocationId" is stripped at the
// entry, never by the reader. Receipt keys of calls that differ in caller scope or operation
// id never meet.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "platform/device_host/broker.hpp"
#include "platform/device_host/host.hpp"

namespace broker = device_host::broker;
using device_host::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = core::json::parse(kf_fuzz::text_of(data, size));
    if (!value) return 0;

    auto record = broker::parse<broker::RegisterParams>(*value);
    bool shaped = (value->is_object() && value->size() == 1 && value->contains("id") && (*value)["id"].is_string()) ||
                  (value->is_array() && value->size() == 1 && (*value)[0].is_string());
    FUZZ_CHECK(record.has_value() == shaped);
    if (record) {
        FUZZ_CHECK(record->id == (value->is_array() ? (*value)[0] : (*value)["id"]).get<std::string>());
    } else {
        FUZZ_CHECK(record.error().kind == gw_protocol::PluginCallErrorCode::InvalidArgument);
        FUZZ_CHECK(!record.error().retryable);
        FUZZ_CHECK(record.error().message.starts_with("invalid params: "));
    }

    // The value as an identity: its key never equals the key of the user's call with the
    // same operation id unless the identity is local too.
    device::DeviceCall call{"acme.tools", "op", "acme.tools.run", *value, std::nullopt, nullptr};
    device::DeviceCall user{"acme.tools", "op", "acme.tools.run", Json{{"root", {{"origin", "user_admin"}}}}, std::nullopt,
                            nullptr};
    device::DeviceCall over_machine = call;
    over_machine.epoch = 1;
    const std::string user_key = device_host::receipt_key(user);
    FUZZ_CHECK(device_host::receipt_key(over_machine) != user_key);
    bool local = device::is_local(device::policy::classify(*value, "acme.tools"));
    FUZZ_CHECK((device_host::receipt_key(call) == user_key) == local);
    device::DeviceCall other_op = call;
    other_op.operation_id = "op2";
    FUZZ_CHECK(device_host::receipt_key(other_op) != device_host::receipt_key(call));
    return 0;
}
