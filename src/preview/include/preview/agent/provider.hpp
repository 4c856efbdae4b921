// The browser agent as a machine's connection sees it (preview::agent::provider). The
// preview panes are not part of this build yet: the provider has no session in focus and
// answers every "browser.request" with a failure.
#pragma once

#include "core/state_registry.hpp"
#include "gateway/event_sink.hpp"

#include <memory>
#include <string_view>

namespace preview::agent {

// The failure every "browser.request" gets in this build.
inline constexpr std::string_view k_unavailable = "the browser agent is not available in this build";

// A new provider handle over the application's managed states; always present.
[[nodiscard]] std::shared_ptr<gateway::BrowserProvider> provider(std::shared_ptr<const core::StateRegistry> states);

} // namespace preview::agent
