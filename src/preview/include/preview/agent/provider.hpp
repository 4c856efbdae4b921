// The browser agent as a machine's connection sees it (preview::agent::provider): the
// session in focus on a machine, read from AgentState, and every "browser.request" run
// to its end over the managed states (AgentState, PreviewState and its shell,
// PortForwards). The provider only watches the states: a machine's connection holds it,
// and the connections belong to the gateway manager, a managed state itself.
#pragma once

#include "core/state_registry.hpp"
#include "gateway/event_sink.hpp"

#include <memory>
#include <string_view>

namespace preview::agent {

// The failure of a request while the agent's states or the webview shell are missing
// (before the application is set up, or after it is gone).
inline constexpr std::string_view not_ready_text = "the browser agent is not ready";

// A new provider handle over the application's managed states; always present.
[[nodiscard]] std::shared_ptr<gateway::BrowserProvider> provider(std::shared_ptr<const core::StateRegistry> states);

} // namespace preview::agent
