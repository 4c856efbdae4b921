// Bodies of the menu bar commands.
#include "menubar/commands.hpp"

#include "menubar/menubar_state.hpp"

#include <core/result.hpp>

namespace menubar {

using kestrafin::CommandCall;
using kestrafin::CommandId;
using kestrafin::CommandOutcome;

namespace {

// An emission's outcome never fails the command: a label nobody carries is normal here.
void emit_to(const CommandCall& call, std::string_view label, std::string_view event, const nlohmann::json& payload) {
    // An app without an event channel is accepted; the emission is then skipped.
    if (call.app().events) (void)call.app().events->emit_to(label, event, payload);
}

} // namespace

CommandOutcome menubar_set(CommandCall& call) {
    auto snapshot = KF_TRY(call.arg<nlohmann::json>("snapshot"));
    // Both lookups return early on failure, so a missing argument or state leaves nothing
    // broadcast and nothing stored.
    auto state = KF_TRY(call.state<MenubarState>("state"));
    emit_to(call, "menubar", snapshot_event, snapshot);
    emit_to(call, "gadget", snapshot_event, snapshot);
    // Comes last because it moves the snapshot out, and both emissions above read it.
    state->store(std::move(snapshot));
    return kestrafin::reply_null();
}

CommandOutcome menubar_snapshot(CommandCall& call) {
    auto state = KF_TRY(call.state<MenubarState>("state"));
    auto stored = state->snapshot();
    // The reply is the same JSON null whether nothing was stored or the page stored null itself.
    return stored ? kestrafin::reply_json(*stored) : kestrafin::reply_null();
}

CommandOutcome menubar_resize(CommandCall& call) {
    // Read only for the check: a missing or non-number height becomes the command's error, and the
    // value is dropped.
    KF_TRY(call.arg<double>("height"));
    return kestrafin::reply_null();
}

CommandOutcome menubar_open_chat(CommandCall& call) {
    // Checked first, so when both ids are missing the error names `hostId`.
    KF_TRY(call.arg<std::string>("hostId"));
    KF_TRY(call.arg<std::string>("sessionId"));
    return kestrafin::reply_null();
}

CommandOutcome menubar_hide(CommandCall&) { return kestrafin::reply_null(); }

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    // The first failed registration ends the function with its error, and the commands after it
    // are not added.
    KF_TRY_VOID(registry.add_sync(CommandId::menubar_set, menubar_set));
    KF_TRY_VOID(registry.add_sync(CommandId::menubar_snapshot, menubar_snapshot));
    KF_TRY_VOID(registry.add_sync(CommandId::menubar_resize, menubar_resize));
    KF_TRY_VOID(registry.add_sync(CommandId::menubar_open_chat, menubar_open_chat));
    KF_TRY_VOID(registry.add_sync(CommandId::menubar_hide, menubar_hide));
    KF_TRY_VOID(registry.add_sync(CommandId::menubar_open_app, menubar_hide));
    return {};
}

} // namespace menubar
