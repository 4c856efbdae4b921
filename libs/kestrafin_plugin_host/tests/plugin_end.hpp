// The plugin's end of a channel in tests: two pipes whose host ends the channel reads and
// writes, and a test side that reads the host's frames byte for byte and writes whatever a
// plugin might; plus a peer that records what the channel hands it.
#pragma once

#include "kestrafin_plugin_host/channel.hpp"

#include "core/notify.hpp"
#include "core/runtime.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plugin_test {

using namespace std::chrono_literals;
using kestrafin_plugin_host::Json;

class PluginEnd {
public:
    PluginEnd() {
        std::signal(SIGPIPE, SIG_IGN);  // a write into a closed pipe is a failed write here
        int to_plugin[2];
        int from_plugin[2];
        if (::pipe2(to_plugin, O_CLOEXEC) != 0 || ::pipe2(from_plugin, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_in = to_plugin[0];
        m_out = from_plugin[1];
        host_writer.emplace(core::runtime::io_context(), to_plugin[1]);
        host_reader.emplace(core::runtime::io_context(), from_plugin[0]);
    }
    ~PluginEnd() {
        if (m_in >= 0) ::close(m_in);
        if (m_out >= 0) ::close(m_out);
    }

    // The host's next frame without its line feed, or nothing when none comes in time.
    std::optional<std::string> frame(std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{m_in, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[65536];
            ssize_t n = ::read(m_in, chunk, sizeof chunk);
            if (n <= 0) {
                m_eof = true;
                return std::nullopt;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The next frame parsed.
    Json json(std::chrono::milliseconds limit = 5s) {
        auto f = frame(limit);
        if (!f) throw std::runtime_error("no frame from the host");
        return Json::parse(*f);
    }
    // Whether the host wrote nothing (not even part of a frame) within `limit`.
    bool quiet(std::chrono::milliseconds limit = 200ms) {
        if (!m_buffer.empty()) return false;
        pollfd p{m_in, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
        char c;
        ssize_t n = ::read(m_in, &c, 1);
        if (n == 1) m_buffer.push_back(c);
        else m_eof = true;
        return n != 1;
    }
    // Whether the host closed the plugin's standard input (read to its end).
    bool input_closed(std::chrono::milliseconds limit = 5s) {
        while (!m_eof && frame(limit)) {
        }
        return m_eof;
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(m_out, bytes.data(), bytes.size());
            if (n <= 0) throw std::runtime_error("write to the host failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void send(const Json& frame) { write(frame.dump() + "\n"); }
    // The plugin's standard output ends.
    void close_output() {
        if (m_out < 0) return;
        ::close(m_out);
        m_out = -1;
    }
    // The plugin stops reading its standard input.
    void close_input() {
        ::close(m_in);
        m_in = -1;
    }

    std::optional<asio::posix::stream_descriptor> host_reader;
    std::optional<asio::posix::stream_descriptor> host_writer;

private:
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    bool m_eof = false;
};

// Records what the channel hands it. Requests are answered by `handler` (default: the
// params back as the result).
class RecordingPeer final : public kestrafin_plugin_host::Peer {
public:
    using Handler = std::function<asio::awaitable<kestrafin_plugin_host::Answer>(std::string, Json, std::string)>;

    struct Seen {
        std::string method;
        Json params;
        std::string invocation;
        std::vector<std::string> repeated;  // with `names_repeats`
    };

    void attach(kestrafin_plugin_host::FrameSender sender) override {
        std::lock_guard lock(mutex);
        attached = std::move(sender);
    }
    void notification(const std::string& method, const Json& frame) override {
        std::lock_guard lock(mutex);
        notifications.emplace_back(method, frame);
    }
    std::string redact_log(std::string text) override { return redact ? redact(std::move(text)) : text; }
    asio::awaitable<kestrafin_plugin_host::Answer> handle_request(std::string method, Json params,
                                                                  std::string invocation) override {
        {
            std::lock_guard lock(mutex);
            requests.push_back(Seen{method, params, invocation});
        }
        if (handler) co_return co_await handler(std::move(method), std::move(params), std::move(invocation));
        co_return params;
    }
    // Without `names_repeats`, the channel's default: served as any other request.
    asio::awaitable<kestrafin_plugin_host::Answer> handle_repeated(std::string method, Json params, std::string invocation,
                                                                   std::vector<std::string> repeated) override {
        if (!names_repeats)
            co_return co_await Peer::handle_repeated(std::move(method), std::move(params), std::move(invocation),
                                                     std::move(repeated));
        {
            std::lock_guard lock(mutex);
            requests.push_back(Seen{method, params, invocation, repeated});
        }
        co_return Json{{"params", params}, {"repeated", repeated}};
    }
    kestrafin_plugin_host::Calls& calls() override { return m_calls; }
    std::string plugin_id() const override { return "acme.test"; }
    std::uint64_t protocol() const override { return level.load(); }
    void detach() override {
        std::lock_guard lock(mutex);
        ++detached;
        if (on_detach) on_detach();
    }
    void turn_off() override {}

    std::vector<std::pair<std::string, Json>> notifications_seen() {
        std::lock_guard lock(mutex);
        return notifications;
    }
    std::vector<Seen> requests_seen() {
        std::lock_guard lock(mutex);
        return requests;
    }

    std::mutex mutex;
    std::optional<kestrafin_plugin_host::FrameSender> attached;
    std::vector<std::pair<std::string, Json>> notifications;
    std::vector<Seen> requests;
    int detached = 0;
    std::function<void()> on_detach;
    std::function<std::string(std::string)> redact;
    Handler handler;
    std::atomic<std::uint64_t> level{1};
    std::atomic<bool> names_repeats{false};

private:
    kestrafin_plugin_host::Calls m_calls;
};

// Polls `condition` until it holds or `limit` passes.
inline bool eventually_holds(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace plugin_test
