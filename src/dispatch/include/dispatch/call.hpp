// One IPC call as the shell hands it to the command dispatcher, and the one-shot path
// back to the page's pending call. Plain types without GTK: the shell's bridge fills a
// Call from the webview's request and implements ReplySink and WebviewChannels.
#pragma once

#include "authority/command_authority.hpp"

#include <replies/command_result_body.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrafin {

// The request body: a JSON value (normally an object of camelCase arguments) or raw bytes.
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<nlohmann::json, Bytes>;

struct Header {
    std::string name;
    std::string value;
};

// Who called, as the engine reports it (never as the page claims).
struct Caller {
    std::string window_label;
    std::string webview_label;
    std::optional<std::string> origin;  // the calling page's origin as the engine sent it; none when it sent none
};

// The reply forms: a serialised JSON body or raw bytes (JsonBody, BytesBody of
// command_result_body), or a rejection with a JSON value (error_json: a string for
// plain-text failures, an object for structured ones).
struct Rejection {
    nlohmann::json value;
};
using Reply = std::variant<JsonBody, BytesBody, Rejection>;

// Where a call's reply goes. finish() is called exactly once per handled call: on the
// main thread inside command_dispatch for synchronous commands, later on a runtime worker
// for asynchronous ones. An implementation that must answer the page on the main thread
// posts the reply there itself.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void finish(Reply reply) = 0;
};

// A JSON message already written as text: it reaches the page as it stands, keys in the
// order they were written.
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

// One message on a channel towards the page.
using ChannelMessage = std::variant<nlohmann::json, Bytes, JsonText>;

// The channels of the calling webview. send() may be called from any thread; messages of
// one channel must reach the page in the order sent. It returns false once the page's end
// is gone (the webview closed or loaded another page).
class WebviewChannels {
public:
    virtual ~WebviewChannels() = default;
    virtual bool send(std::uint32_t channel_id, ChannelMessage message) = 0;
    // Back-pressure: calls `ready` exactly once, when the channel holds less than `limit`
    // bytes of messages the page has not taken yet (at once when it does already, or
    // when the page's end is gone), on the calling thread or the one that made room. A
    // transport that keeps no such count has room at once.
    virtual void when_room(std::uint32_t channel_id, std::size_t limit, std::function<void()> ready) {
        (void)channel_id;
        (void)limit;
        ready();
    }
};

// A sender towards one channel of the calling webview, as a command receives it.
class Channel {
public:
    Channel(std::uint32_t id, std::shared_ptr<WebviewChannels> webview) : m_id(id), m_webview(std::move(webview)) {}
    std::uint32_t id() const { return m_id; }
    // Sends one message; false when the call came without a channel transport or the
    // page's end is gone.
    bool send(ChannelMessage message) const;
    // WebviewChannels::when_room for this channel; at once without a transport.
    void when_room(std::size_t limit, std::function<void()> ready) const;

private:
    std::uint32_t m_id;
    std::shared_ptr<WebviewChannels> m_webview;
};

// The text a channel reference starts with; the channel's number follows it.
inline constexpr std::string_view channel_prefix = "__CHANNEL__:";

struct Call {
    std::string command;
    Payload payload = nlohmann::json::object();
    // The JSON payload's text as the page sent it, when it came as text: `payload` keeps
    // the later of two values under one key, so the readers that refuse a repeated key
    // look here.
    std::optional<std::string> text;
    std::vector<Header> headers;
    Caller caller;
    // The permission entries the access check kept for this call.
    std::vector<authority::ResolvedCommand> acl;
    std::shared_ptr<ReplySink> reply;
    std::shared_ptr<WebviewChannels> channels;

    // The value of a request header, names compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

} // namespace kestrafin
