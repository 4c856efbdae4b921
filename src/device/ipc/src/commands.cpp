// Bodies of the synchronous device commands.
#include "device/commands.hpp"

#include "device/device.hpp"

#include <core/result.hpp>

namespace device {

using kestrafin::CommandCall;
using kestrafin::CommandId;
using kestrafin::CommandOutcome;

namespace {

// Null when the app has no state container, so both handlers test the pointer before they use it.
std::shared_ptr<Device> managed_device(const CommandCall& call) {
    return call.app().states ? call.app().states->try_get<Device>() : nullptr;
}

} // namespace

CommandOutcome device_connection(CommandCall& call) {
    // The arguments are read before the device is looked up, so an unreadable one is refused even
    // where no device exists.
    auto host_id = KF_TRY(call.arg<std::string>("hostId"));
    auto epoch = KF_TRY(call.optional_arg<std::uint64_t>("epoch"));
    if (auto device = managed_device(call)) {
        // A missing epoch goes on as false with 0, which keeps a reported epoch of 0 apart from
        // none.
        if (auto host = device->running()) (*host)->core()->connection(host_id, epoch.has_value(), epoch.value_or(0));
    }
    return kestrafin::reply_null();
}

CommandOutcome device_prompt_answer(CommandCall& call) {
    auto id = KF_TRY(call.arg<std::string>("id"));
    auto answer = KF_TRY(call.arg<Answer>("answer"));
    if (auto device = managed_device(call); device && device->prompter()) device->prompter()->answer(id, answer);
    return kestrafin::reply_null();
}

// A registration that fails ends the function with its error, and the ones after it are not tried.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    KF_TRY_VOID(registry.add_sync(CommandId::device_connection, device_connection));
    KF_TRY_VOID(registry.add_sync(CommandId::device_prompt_answer, device_prompt_answer));
    return {};
}

} // namespace device
