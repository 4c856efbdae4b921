// The shell's IPC bridge, as the program and plugins see it.
//
// Transport: the page calls `fetch("ipc://localhost/<command key, percent-encoded>",
// {method: "POST", body, headers})`; a JSON body (Content-Type application/json) or raw
// bytes (any other type). The shell takes the caller's window and webview label from the
// engine (the webview that made the request) and the page origin from the request's
// Origin header (set by the engine; none when it is missing), never from the payload. Then, on the main thread and one call at a time in arrival order:
//   1. the shell's unchecked internal command `channel_fetch_key` is answered directly;
//   2. the access check runs (none installed: every call is refused);
//   3. "plugin:<name>|<cmd>" goes to the shell's core areas and the plugins' commands;
//      any other key goes to the program's invoke handler;
//   4. nobody answers the key: the call is rejected with "Command <key> not found".
// The reply is finished on the main thread whatever thread finishes the Responder; a
// reply for a page that has since reloaded or closed is dropped. Nothing a page sends can
// end the program: texts built from its key, headers or arguments that are not UTF-8 reach
// it with U+FFFD in place of the bad bytes, a reply that cannot be written as JSON becomes
// a rejection with the writer's text, and an exception thrown by a handler rejects the
// call instead of unwinding into the engine.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace webshell {

class AppHandle;

using Bytes = std::vector<std::uint8_t>;

// The call's body: parsed JSON, or raw bytes as sent.
using InvokeBody = std::variant<nlohmann::json, Bytes>;

struct InvokeHeader {
    std::string name;
    std::string value;
};

// The caller as the engine reports it.
struct InvokeCaller {
    std::string window_label;
    std::string webview_label;
    // The Origin header of the request as the engine sent it; none when it sent none
    // (such a call never counts as coming from the program's own page).
    std::optional<std::string> origin;
};

// What a reply can be: a JSON text body, raw bytes, or a rejection (a JSON text).
struct ReplyJson {
    std::string text;
};
struct ReplyBytes {
    Bytes bytes;
};
struct ReplyRejection {
    std::string json;
};
using InvokeReply = std::variant<ReplyJson, ReplyBytes, ReplyRejection>;

// The one-shot reply path of one call. Thread-safe; only the first finish counts.
class Responder {
public:
    struct State;
    explicit Responder(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    void finish(InvokeReply reply) const;
    void resolve_json(std::string json_text) const { finish(ReplyJson{std::move(json_text)}); }
    // Resolves with the value's compact JSON; a value that cannot be written (a string that
    // is not UTF-8) rejects the call with the writer's text instead.
    void resolve(const nlohmann::json& value) const;
    void resolve_bytes(Bytes bytes) const { finish(ReplyBytes{std::move(bytes)}); }
    // Rejects with a JSON string holding `message` (bytes that are not UTF-8 become U+FFFD).
    void reject(std::string_view message) const;
    // Rejects with the value's compact JSON, or with the writer's text as a string when the
    // value cannot be written.
    void reject_json(const nlohmann::json& value) const;
    bool finished() const;

private:
    std::shared_ptr<State> m_state;
};

// A responder not tied to a page: `sink` receives the reply on the thread that finishes
// it. For benchmarks and tests that drive handlers directly.
Responder make_detached_responder(std::function<void(InvokeReply)> sink);

// A call as handed to access checks, handlers and plugin commands.
struct Invoke {
    std::string key;
    InvokeBody body = nlohmann::json::object();
    // A JSON body's text as the page sent it: the parsed body keeps the later of two
    // values under one key, and readers that must refuse such a repeat read it here.
    std::optional<std::string> body_text;
    std::vector<InvokeHeader> headers;
    InvokeCaller caller;
    // What the access check kept for the call (the program's type; empty if none).
    std::any grant;
    Responder responder{nullptr};

    std::optional<std::string_view> header(std::string_view name) const;
    // The JSON body, or nullptr for a bytes body.
    const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&body); }
};

// The access check. Allowed: what goes with the call (stored in Invoke::grant).
// Refused: the text the call is rejected with.
class AccessCheck {
public:
    virtual ~AccessCheck() = default;
    virtual std::expected<std::any, std::string> check(std::string_view key, const InvokeCaller& caller) const = 0;
};

// The program's handler of application commands (keys without "plugin:"). Returns false
// when it does not know the key; the shell then answers "Command <key> not found".
using InvokeHandler = std::function<bool(const AppHandle&, Invoke&&)>;

// The key of the shell's internal command that hands queued channel data to the page.
// Never checked.
inline constexpr std::string_view channel_fetch_key = "plugin:__channel__|fetch";

// The prefix of a channel reference in call arguments: "__CHANNEL__:<id>".
inline constexpr std::string_view channel_ref_prefix = "__CHANNEL__:";

// Messages larger than this are not evaluated into the page but queued and fetched by it.
inline constexpr std::size_t channel_inline_limit = 8 * 1024;
// On a channel whose sender waits for room: what each message counts besides its size
// (what keeping it costs here, so that many small ones count too), and how many messages
// in a row go inline before one is queued, whose fetch tells that the page took them.
inline constexpr std::size_t k_channel_message_charge = 256;
inline constexpr std::size_t k_channel_inline_run = 64;

// A sender towards one channel of one webview. Copyable; send() is safe from any thread
// and keeps the order of messages per channel.
class ChannelSender {
public:
    struct State;
    ChannelSender() = default;
    ChannelSender(std::shared_ptr<State> state, std::uint32_t id, std::uint64_t page_generation)
        : m_state(std::move(state)), m_id(id), m_generation(page_generation) {}
    std::uint32_t id() const { return m_id; }
    // The sender of another channel of the same page.
    ChannelSender with_id(std::uint32_t id) const { return ChannelSender(m_state, id, m_generation); }
    // False when the webview is gone.
    bool send_json(const nlohmann::json& message) const;
    // The same for a message already written as JSON text (sent as it stands).
    bool send_json_text(std::string text) const;
    bool send_bytes(Bytes bytes) const;
    // Back-pressure: calls `ready` once this channel holds less than `limit` bytes of
    // messages the page has not taken yet (their sizes, plus k_channel_message_charge
    // each), at once when it does already, when the webview is gone or when it loads
    // another page. It is called exactly once, on the calling thread or the one that made
    // room. From the first call on, every message sent on the channel is counted.
    void when_room(std::size_t limit, std::function<void()> ready) const;

private:
    std::shared_ptr<State> m_state;
    std::uint32_t m_id = 0;
    std::uint64_t m_generation = 0;
};

// Reads a channel reference (a string "__CHANNEL__:<id>"); nothing when it is not one.
std::optional<std::uint32_t> parse_channel_ref(const nlohmann::json& value);

// An event's target: every listener, or only those of one window/webview label.
struct EventTarget {
    enum class Kind : std::uint8_t { any, label } kind = Kind::any;
    std::string label;
    static EventTarget any() { return {}; }
    static EventTarget to(std::string label) { return {Kind::label, std::move(label)}; }
};

// One delivered event as native listeners see it.
struct Event {
    std::string name;
    std::uint32_t id = 0;
    nlohmann::json payload;
};

using EventListener = std::function<void(const Event&)>;

// Event names may hold letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

} // namespace webshell
