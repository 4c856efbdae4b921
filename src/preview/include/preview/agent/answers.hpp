// What every part of the browser agent shares: its failure codes, the event
// "preview-agent" with its payload, the origin check made before the agent acts on a
// page, and the two readers that turn the text a page evaluation returned into a value
// or a failure.
#pragma once

#include "preview/pages.hpp"

#include "gateway/event_sink.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preview::agent {

using gateway::RpcFailure;

// Unusable request or arguments.
inline constexpr std::int64_t invalid_params_code = -32602;
// Failed work: no answer, an unreadable one, a timeout, everything else.
inline constexpr std::int64_t failed_code = -32000;
// The page is on an origin the request does not allow.
inline constexpr std::int64_t origin_code = -32041;
// A usage error the page script reports (stale ref, nothing found).
inline constexpr std::int64_t usage_code = -32042;
// The user took the browser back in this chat.
inline constexpr std::int64_t stopped_code = -32043;
// Too many requests of one chat session are waiting.
inline constexpr std::int64_t busy_code = -32044;

inline constexpr std::string_view agent_event = "preview-agent";
inline constexpr std::string_view no_answer_text =
    "The page didn't answer (a script error, or it navigated away). Take a snapshot.";
inline constexpr std::string_view unreadable_text = "the page answered something unreadable";
inline constexpr std::string_view page_failed_text = "the page failed";
inline constexpr std::string_view page_is_on_prefix = "the page is on ";

// A failure of code -32000 without data.
RpcFailure failed(std::string message);

// The payload of "preview-agent"; every key is written, absent values as null.
struct AgentEvent {
    std::string host_id;
    std::string session_id;
    std::string op;
    std::string phase;  // "start" or "end"
    std::optional<std::string> url;
    std::optional<std::string> element;
    std::optional<std::string> error;
    bool operator==(const AgentEvent&) const = default;
};

// {"host_id", "session_id", "op", "phase", "url", "element", "error"} in this order.
nlohmann::ordered_json to_json(const AgentEvent& event);

// Sends the event to the page of the window "main" only; a failure to deliver is ignored.
void emit(Shell& shell, const AgentEvent& event);

// Nothing when the agent may act on a page at `address` (none: the address cannot be
// read) for a request that allows `origins`: addresses that are not http or https,
// loopback hosts, and pages whose origin ("scheme://host" with ":port" when the port is
// not the scheme's default) equals one of `origins` as text. Otherwise -32041
// "the page is on <origin>" with data {"origin", "url"}.
[[nodiscard]] std::optional<RpcFailure> check_origin(const std::optional<std::string>& address,
                                                     const std::vector<std::string>& origins);
// The same for the page's current address, read on the main thread.
[[nodiscard]] asio::awaitable<std::optional<RpcFailure>> check_origin(Shell& shell, Page page,
                                                                      std::vector<std::string> origins);

// The text a page evaluation handed back (the JSON text of the script's value): a JSON
// string's content; any other JSON value as compact JSON text; text that is not JSON
// unchanged. Empty or white-space-only text fails with -32000 `no_answer_text`.
[[nodiscard]] std::expected<std::string, RpcFailure> decode(std::string_view text);

// The page script's answer (already decoded): the value under "ok" (null when the object
// has neither key, or for any other JSON value). Fails with -32000 `unreadable_text` for
// text that is not JSON, and for an object with "error" with that error's integer "code"
// (else -32000) and string "message" (else `page_failed_text`).
[[nodiscard]] std::expected<nlohmann::json, RpcFailure> answer(std::string_view text);

} // namespace preview::agent
