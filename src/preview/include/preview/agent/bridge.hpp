// The native half of the link to the agent page script: finding a session's page,
// evaluating a script in it under a time limit, calling one op of the script (putting
// the script back when the page lost it), and waiting for page loads after an action.
// Everything runs on runtime tasks; evaluation itself happens on the main thread.
#pragma once

#include "preview/agent/answers.hpp"
#include "preview/agent_state.hpp"
#include "preview/pages.hpp"
#include "preview/preview_state.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace preview::agent {

// The browser agent's fixed waits.
struct Timing {
    // How long an evaluation may take to answer.
    std::chrono::milliseconds eval_limit{5000};
    // The pause after every action.
    std::chrono::milliseconds settle_pause{250};
    // The pause after a finished load.
    std::chrono::milliseconds after_load{100};
    // Load waits end this long before the request's deadline.
    std::chrono::milliseconds deadline_margin{1000};
    // The operations': between promise polls, between text probes, how long before the
    // deadline text probes end, and wait's pause (by default, at most).
    std::chrono::milliseconds poll_every{100};
    std::chrono::milliseconds probe_every{150};
    std::chrono::milliseconds probe_margin{500};
    std::chrono::milliseconds pause_default{1000};
    std::chrono::milliseconds pause_limit{30000};
};

// A point of the runtime's monotonic clock.
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::string_view page_closed_text =
    "The page was closed (by the user, or to make room for another). Call browser_navigate to open one again.";
inline constexpr std::string_view no_page_text =
    "No page is open in this chat's browser yet: call browser_navigate first.";
inline constexpr std::string_view no_answer_in_time_text =
    "The page didn't answer (it may be loading another page). Take a snapshot.";
inline constexpr std::string_view missing_marker = "__missing__";

// The session's preview page; else -32000 with `page_closed_text` when the agent opened
// one for the session before, `no_page_text` when it never did.
[[nodiscard]] asio::awaitable<std::expected<Page, RpcFailure>> page_of(PreviewState& preview, AgentState& agent,
                                                                      std::string session_id);

// The page's answer text to `script`. Fails (-32000) with the shell's text when the
// request cannot be handed to the page, with `no_answer_in_time_text` when no answer came
// within `timing.eval_limit`.
[[nodiscard]] asio::awaitable<std::expected<std::string, RpcFailure>> eval(Shell& shell, Page page, std::string script,
                                                                          Timing timing = {});

// What run_js evaluates: the script's answer to `op` with `args` (null written as {}),
// or "__missing__" when the page has no window.__kestrafinAgent.
[[nodiscard]] std::string run_js_expression(std::string_view op, const nlohmann::json& args);

// The "ok" value of the page script's answer to `op`. A page that lacks the script gets
// it again once, and the op is evaluated a second time. Fails with the failures of
// eval, decode and answer.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, RpcFailure>> run_js(Shell& shell, Page page, std::string op,
                                                                               nlohmann::json args, Timing timing = {});

// Returns once a load of the session's page has finished since `before` and none is in
// progress, or `timing.deadline_margin` before the deadline, then after `after_load`.
// At once when the page has no load counters.
asio::awaitable<void> wait_loaded(PreviewState& preview, std::string session_id, PageLoads before, Deadline deadline,
                                  Timing timing = {});

// The pause after an action; when the counters moved since `before`, waits for the load
// as wait_loaded does.
asio::awaitable<void> settle(PreviewState& preview, std::string session_id, std::optional<PageLoads> before,
                             Deadline deadline, Timing timing = {});

} // namespace preview::agent
