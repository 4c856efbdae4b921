// `editor::start`: the setup step's call that gives the editor commands the desktop's URL
// handler and starts the SSH proxy listener over the application's managed states.
#pragma once

#include "editor/proxy.hpp"

#include "core/state_registry.hpp"
#include "webshell/app.hpp"

#include <memory>

namespace editor {

// The lookup over the managed EditorState and GatewayManager: "This machine", the page's
// name or the id as the display name, and the target recorded for the machine.
[[nodiscard]] proxy::TargetLookup target_lookup(std::shared_ptr<const core::StateRegistry> states);

// Returns at once; nothing it starts is waited for, and no failure reaches the caller.
void start(const webshell::AppHandle& app);

} // namespace editor
