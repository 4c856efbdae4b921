// Test doubles for code that runs behind the dispatcher: a reply sink that records and
// lets a test wait for the reply, managed states in a map, an event emitter that records
// emissions, and channels that record what was sent. Tests only.
#pragma once

#include <dispatch/command_dispatch.hpp>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrafin::testing {

class RecordingSink : public ReplySink {
public:
    void finish(Reply reply) override {
        std::lock_guard guard(m_lock);
        m_replies.push_back(std::move(reply));
        m_changed.notify_all();
    }
    std::size_t count() const {
        std::lock_guard guard(m_lock);
        return m_replies.size();
    }
    // Waits up to `deadline` for the first reply.
    std::optional<Reply> wait(std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
        std::unique_lock guard(m_lock);
        if (!m_changed.wait_for(guard, deadline, [&] { return !m_replies.empty(); })) return std::nullopt;
        return m_replies.front();
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Reply> m_replies;
};

// The rejection's text, or nullopt when the reply is not a string rejection.
inline std::optional<std::string> rejection_text(const Reply& reply) {
    if (const auto* r = std::get_if<Rejection>(&reply); r && r->value.is_string()) return r->value.get<std::string>();
    return std::nullopt;
}
// The JSON body, or nullopt when the reply is not a JSON body.
inline std::optional<std::string> json_body(const Reply& reply) {
    if (const auto* r = std::get_if<JsonBody>(&reply)) return r->text;
    return std::nullopt;
}

// A channel message as tests compare it: raw bytes as "bytes:<text>", JSON text as it is,
// a JSON value as "json:<its dump>".
inline std::string shown(const ChannelMessage& m) {
    if (const auto* b = std::get_if<Bytes>(&m)) return "bytes:" + std::string(b->begin(), b->end());
    if (const auto* t = std::get_if<JsonText>(&m)) return t->text;
    return "json:" + std::get<nlohmann::json>(m).dump();
}

// The head of a gateway stream's frame: its kind and a payload length of `n` (four bytes,
// big-endian).
inline std::string frame_head(std::uint8_t kind, std::uint32_t n) {
    return std::string{static_cast<char>(kind), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A whole frame: the head, then the payload.
inline std::string frame(std::uint8_t kind, std::string_view payload) {
    return frame_head(kind, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// The registry with a test-friendly manage that hands the state back.
class MapStates : public core::StateRegistry {
public:
    template <class T>
    std::shared_ptr<T> manage(std::shared_ptr<T> state) {
        (void)core::StateRegistry::manage<T>(state);
        return state;
    }
};

struct Emission {
    std::optional<std::string> label;  // nullopt: to every page
    std::string event;
    nlohmann::json payload;
    std::string text;  // the payload as the page receives it, keys in their emitted order
};

class RecordingEvents : public EventEmitter {
public:
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             const nlohmann::ordered_json& payload) override {
        std::lock_guard guard(m_lock);
        m_emissions.push_back({std::string(label), std::string(event), payload, payload.dump()});
        if (m_fail) return std::unexpected(std::string("no such window"));
        return {};
    }
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard guard(m_lock);
        m_emissions.push_back({std::nullopt, std::string(event), payload, payload.dump()});
        if (m_fail) return std::unexpected(std::string("no such window"));
        return {};
    }
    std::vector<Emission> emissions() const {
        std::lock_guard guard(m_lock);
        return m_emissions;
    }
    // Makes every later emission fail.
    void fail_emissions() { m_fail = true; }

private:
    mutable std::mutex m_lock;
    std::vector<Emission> m_emissions;
    bool m_fail = false;
};

// Records every message; once gone() is called, every later send fails (and is not
// recorded), as when the page's webview goes away.
class RecordingChannels : public WebviewChannels {
public:
    bool send(std::uint32_t channel_id, ChannelMessage message) override {
        std::lock_guard guard(m_lock);
        if (m_gone) return false;
        m_sent.emplace_back(channel_id, std::move(message));
        m_changed.notify_all();
        return true;
    }
    std::vector<std::pair<std::uint32_t, ChannelMessage>> sent() const {
        std::lock_guard guard(m_lock);
        return m_sent;
    }
    // Waits up to `deadline` until `done` holds for the messages sent so far.
    bool wait_until(const std::function<bool(const std::vector<std::pair<std::uint32_t, ChannelMessage>>&)>& done,
                    std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, deadline, [&] { return done(m_sent); });
    }
    void gone() {
        std::lock_guard guard(m_lock);
        m_gone = true;
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::pair<std::uint32_t, ChannelMessage>> m_sent;
    bool m_gone = false;
};

// A call of `command` with a JSON payload from the main webview on its local page.
inline Call make_call(std::string command, Payload payload, std::shared_ptr<ReplySink> sink) {
    Call call;
    call.command = std::move(command);
    call.payload = std::move(payload);
    call.caller = Caller{"main", "main", "kf://localhost/index.html"};
    call.reply = std::move(sink);
    return call;
}

} // namespace kestrafin::testing
