// The browser agent's operations on a chat session's preview page: navigate (which may
// create the page), snapshot, screenshot, click, type, press, select, logs, eval and
// wait. Each checks the page first, acts through the page bridge, and answers with what
// the page shows afterwards.
#pragma once

#include "preview/agent/addresses.hpp"
#include "preview/agent/answers.hpp"
#include "preview/agent/bridge.hpp"
#include "preview/agent_state.hpp"
#include "preview/preview_state.hpp"

#include "gw_protocol/browser.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace preview::agent {

using gw_protocol::browser::BrowserRequest;

// What the operations work on.
struct OpContext {
    PreviewState& preview;
    AgentState& agent;
    Shell& shell;
    ForwardsAccess* forwards;  // null: port forwarding is not available
    Timing timing = {};
};

inline constexpr std::string_view eval_loopback_text = "browser_eval runs on localhost pages only.";
inline constexpr std::string_view text_timeout_text = "The text didn't show (or go) in time.";
inline constexpr std::string_view full_page_note = "Only the visible part of the page: scroll and take another for the rest.";
inline constexpr std::string_view needs_url_text = "browser_navigate needs `url` or `action`";
inline constexpr std::string_view own_app_text = "That address is the Kestrafin app itself; it can't open in the preview.";
inline constexpr std::uint32_t screenshot_limit = 1280;
inline constexpr std::uint8_t screenshot_quality = 80;

// The length of wait's pause: args "ms" when it is a non-negative integer, else the
// default, never above the limit.
[[nodiscard]] std::chrono::milliseconds pause_of(const nlohmann::json& args, const Timing& timing = {});

// Carries out the request's operation against the session's page.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, RpcFailure>> op(OpContext& context, std::string host_id,
                                                                           BrowserRequest request, Deadline deadline);

// Opens an address in the session's page (creating the page), or moves it back, forward
// or reloads it.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, RpcFailure>> navigate(OpContext& context,
                                                                                 std::string host_id,
                                                                                 BrowserRequest request,
                                                                                 Deadline deadline);

} // namespace preview::agent
