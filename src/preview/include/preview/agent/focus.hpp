// Which chat session of a machine the page has in front: kept in AgentState.focus and
// told to the machine's daemon with "browser.focus" whenever it changes. The connection
// tells it again after every handshake through the provider's `focus`.
#pragma once

#include "preview/agent_state.hpp"

#include "gateway/gateway_manager.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace preview::agent {

inline constexpr std::string_view focus_method = "browser.focus";

// Stores `session_id` (none: no session in front) for `host_id`. When that changed the
// entry (an absent entry differs from a stored none), sends "browser.focus"
// {"session_id": session_id or null} to the machine and waits for it to end; what the
// machine answers, or a failure to reach it, is dropped.
asio::awaitable<void> preview_agent_focus(AgentState& agent, gateway::GatewayManager& gateway, std::string host_id,
                                          std::optional<std::string> session_id);

} // namespace preview::agent
