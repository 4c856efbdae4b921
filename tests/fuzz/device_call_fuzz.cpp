// The page's device call: any JSON text is either refused with a reader text or read into a
// call that the object form reads back the same; an array is read only with five or six
// values, and the epoch is never negative or fractional.
#include "fuzz.hpp"

#include "device/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = core::json::parse(kf_fuzz::text_of(data, size), {core::json::DuplicateKeys::refuse});
    if (!value) return 0;
    auto call = core::json::read<device::DeviceCall>(*value);
    if (!call) {
        FUZZ_CHECK(!call.error().message.empty());
        return 0;
    }
    if (value->is_array()) FUZZ_CHECK(value->size() == 5 || value->size() == 6);
    else FUZZ_CHECK(value->is_object());
    core::json::Value object{{"pluginId", call->plugin_id}, {"command", call->command}, {"args", call->args},
                             {"identity", call->identity}, {"operationId", call->operation_id}};
    if (call->epoch) object["epoch"] = *call->epoch;
    auto again = core::json::read<device::DeviceCall>(object);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->plugin_id == call->plugin_id && again->command == call->command);
    FUZZ_CHECK(again->operation_id == call->operation_id && again->epoch == call->epoch);
    FUZZ_CHECK(again->args == call->args && again->identity == call->identity);
    return 0;
}
