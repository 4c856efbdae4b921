// How a machine's connection reaches the user interface: EventSink (gateway events for
// the page, the browser agent, questions for the page) and BrowserProvider (the browser
// agent as the connection sees it). The program's one sink is the webview's
// (events::WebviewEventSink); tests pass their own.
#pragma once

#include "gateway/event_payload.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace gateway {

// The failed outcome of a daemon's question; `data` null means none.
struct RpcFailure {
    std::int64_t code = 0;
    std::string message;
    nlohmann::json data;
    bool operator==(const RpcFailure&) const = default;
};

// What a question comes to: the answer's value, or the failure.
using QuestionOutcome = std::expected<nlohmann::json, RpcFailure>;
// An outcome still to be waited for; nothing runs until it is first awaited.
using PendingOutcome = asio::awaitable<QuestionOutcome>;

class BrowserProvider {
public:
    virtual ~BrowserProvider() = default;
    // The session the user has in focus on the machine, if any.
    virtual std::optional<std::string> focus(const std::string& host_id) = 0;
    // The browser agent's answer to a "browser.request" question. `params` is the params'
    // JSON text exactly as the daemon wrote it ("null" when absent), so that the strict
    // reader still sees a repeated key.
    virtual PendingOutcome request(std::string host_id, std::string params) = 0;
    // Called after a connection to the machine has ended.
    virtual void disconnected(const std::string& host_id) { (void)host_id; }
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // One gateway event for the page; never blocks, never fails.
    virtual void emit(GwEventPayload payload) = 0;
    // The browser agent, or null when there is none. Asked once per connection.
    virtual std::shared_ptr<BrowserProvider> browser() = 0;
    // Asks the page a question; nothing when this sink cannot ask the page.
    virtual std::optional<PendingOutcome> page_request(const std::string& host_id, const std::string& method,
                                                       nlohmann::json params) = 0;
};

} // namespace gateway
