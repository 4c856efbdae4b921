// The managed states `run` registers, in their fixed order: AccountManager, WebUpdates,
// GwEvents, GatewayManager, TerminalManager, DeviceStreamManager, EditorState,
// PortForwards, PreviewState, MenubarState, AgentState, PluginAssets. Each is created
// once here and shared for the whole run; areas not built yet are managed in their
// empty form. The GatewayManager is managed a second time as the backend commands'
// `backend::P2pRedial`.
#pragma once

#include "core/state_registry.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace web_update {
class WebUpdates;
}

namespace startup {

// Registers every state (the AccountManager also as the backend settings command's
// site-change sign-out). Fails, naming the type, when one is managed already: registering
// a type twice is a programming error and start-up stops on it; and with the account's
// error when its HTTP client cannot be built. `web_updates` is managed as WebUpdates (none:
// the empty form, updates off).
[[nodiscard]] std::expected<void, std::string> register_managed_states(
    core::StateRegistry& states, const std::filesystem::path& data_dir,
    std::shared_ptr<web_update::WebUpdates> web_updates = nullptr);
// The same, under the program's data directory (`hosts::client_data_dir`).
[[nodiscard]] std::expected<void, std::string> register_managed_states(
    core::StateRegistry& states, std::shared_ptr<web_update::WebUpdates> web_updates = nullptr);

} // namespace startup
