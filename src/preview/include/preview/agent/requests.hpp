// One "browser.request" from a machine's daemon, from its params to its answer: reading
// the request, admission (Stop, at most nine per chat session), the session's request
// lane (one request at a time, in arrival order), the deadline, the "preview-agent"
// events around the operation, and the answer's addresses mapped back to the machine's.
#pragma once

#include "preview/agent/addresses.hpp"
#include "preview/agent/answers.hpp"
#include "preview/agent/bridge.hpp"
#include "preview/agent_state.hpp"

#include "gw_protocol/browser.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preview::agent {

using gw_protocol::browser::BrowserRequest;
using Outcome = std::expected<nlohmann::json, RpcFailure>;

inline constexpr std::string_view invalid_request_prefix = "invalid browser.request: ";
inline constexpr std::string_view stopped_text =
    "The user took over the browser (Stop in the preview). Don't use it again until they write to you.";
inline constexpr std::string_view stopped_while_waiting_text = "The user took over the browser (Stop in the preview).";
inline constexpr std::string_view busy_text = "The browser is busy with your earlier calls; wait for them to finish.";
// Requests of one chat session admitted at a time: the one running and eight waiting.
inline constexpr std::size_t admitted_per_session = 9;
// The shortest deadline a request gets.
inline constexpr std::chrono::milliseconds shortest_deadline{1000};

// What a request needs of the program; the program's own is built on the managed states
// and the shell, tests give their own.
class RequestHost {
public:
    virtual ~RequestHost() = default;
    virtual AgentState& agent() = 0;
    // Whether the session's preview page exists.
    virtual asio::awaitable<bool> has_page(std::string session_id) = 0;
    // The page's current address, when the page exists and its address can be read.
    virtual asio::awaitable<std::optional<std::string>> page_url(std::string session_id) = 0;
    // Sends "preview-agent"; a failure to deliver is ignored.
    virtual void emit(const AgentEvent& event) = 0;
    // Carries out the operation; abandoned where it waits when the deadline passes.
    virtual asio::awaitable<Outcome> op(std::string host_id, BrowserRequest request, Deadline deadline) = 0;
    // The machine's forwards, for mapping the answer back.
    virtual std::vector<PortPair> forwards_of(std::string host_id) = 0;
};

// `now` plus `deadline_ms` milliseconds, at least one second, saturating at the clock's
// last point.
[[nodiscard]] Deadline deadline_after(Deadline now, std::uint64_t deadline_ms);

// "`<op>` didn't finish in <n> s.", n being deadline_ms / 1000 rounded down.
[[nodiscard]] std::string timeout_text(std::string_view op, std::uint64_t deadline_ms);

// Stop in a chat's preview: marks the session as taken back by the user (stopped true)
// or lets the agent use its browser again (false). Adding a mark that is there, or
// removing one that is not, changes nothing.
void preview_agent_stop(AgentState& agent, std::string_view session_id, bool stopped);

// Runs one request (its params as the daemon wrote them) to its end.
[[nodiscard]] asio::awaitable<Outcome> run(RequestHost& host, std::string host_id, std::string params);

} // namespace preview::agent
