// The managed states `run` registers, in their fixed order: AccountManager, WebUpdates,
// GwEvents, GatewayManager, TerminalManager, DeviceStreamManager, EditorState,
// PortForwards, PreviewState, MenubarState, AgentState, PluginAssets. Each is created
// once here and shared for the whole run; areas not built yet are managed in their
// empty form.
#pragma once

#include "core/state_registry.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace startup {

// The names of the states registered, in order (for logs and tests).
std::vector<std::string_view> managed_state_names();

// Registers every state. Fails, naming the type, when one is managed already: registering
// a type twice is a programming error and start-up stops on it.
[[nodiscard]] std::expected<void, std::string> register_managed_states(core::StateRegistry& states,
                                                                      const std::filesystem::path& data_dir);

} // namespace startup
