// Bodies of the gadget commands.
#include "gadget/commands.hpp"

#include <core/result.hpp>

namespace gadget {

using kestrafin::CommandCall;
using kestrafin::CommandId;
using kestrafin::CommandOutcome;

// The action stays raw JSON, so an explicit null is accepted and forwarded; only a missing key is
// rejected, and KF_TRY then returns before anything is emitted.
CommandOutcome gadget_action(CommandCall& call) {
    auto action = KF_TRY(call.arg<nlohmann::json>("action"));
    // An unheard or failed emission never fails the command.
    if (call.app().events) (void)call.app().events->emit_to("main", action_event, action);
    return kestrafin::reply_null();
}

CommandOutcome gadget_resize(CommandCall& call) {
    // The parsed number is discarded: the read matters only for its early return, so a bad width
    // is reported before height is looked at.
    KF_TRY(call.arg<double>("width"));
    KF_TRY(call.arg<double>("height"));
    return kestrafin::reply_null();
}

CommandOutcome gadget_set_visible(CommandCall& call) {
    KF_TRY(call.arg<bool>("visible"));
    return kestrafin::reply_null();
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    // The first failed add ends registration, with no rollback of commands added before it.
    KF_TRY_VOID(registry.add_sync(CommandId::gadget_action, gadget_action));
    KF_TRY_VOID(registry.add_sync(CommandId::gadget_resize, gadget_resize));
    KF_TRY_VOID(registry.add_sync(CommandId::gadget_set_visible, gadget_set_visible));
    return {};
}

} // namespace gadget
