// How the device side asks the user: the `Prompter` interface (ask, withdraw what a
// machine asked) and the webview prompter, which shows each prompt in the main window's
// page through the event "device-prompt", waits up to 60 seconds for the page's answer
// (IPC `device_prompt_answer`) and sends "device-prompt-closed" when a prompt is over
// without the page having answered it.
#pragma once

#include "device/timing.hpp"

#include <core/json_read.hpp>
#include <core/oneshot.hpp>
#include <dispatch/app_services.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

enum class Answer { once, always, deny };
// "once", "always", "deny".
std::string_view answer_name(Answer answer);

// The reader of the IPC argument: "once", "always" or "deny", or an object whose only
// member has one of these names and the value null.
core::json::Result<Answer> read_json(const core::json::Value& value, core::json::Tag<Answer>);

enum class PromptKind { trust, call, attach, clipboard, screen_permission };
// "trust", "call", "attach", "clipboard", "screen_permission".
std::string_view kind_name(PromptKind kind);

struct Prompt {
    std::string id;
    PromptKind kind = PromptKind::trust;
    std::string plugin_id;
    std::string title;
    std::vector<std::string> lines;
    bool can_always = false;
    std::optional<std::string> gateway;
    std::optional<std::string> preview;
};

// The "device-prompt" payload: id, kind, pluginId, title, lines, canAlways, then gateway
// and preview when present.
nlohmann::ordered_json prompt_json(const Prompt& prompt);

namespace prompts {
inline constexpr std::string_view PROMPT_EVENT = "device-prompt";
inline constexpr std::string_view CLOSED_EVENT = "device-prompt-closed";
inline constexpr std::string_view WINDOW = "main";

// "dp-" and 24 lowercase hexadecimal digits from the system's secure random source.
std::string new_id();
} // namespace prompts

// What an ask completes with: the answer, or none when nobody answered.
using PromptWait = asio::awaitable<std::optional<Answer>>;

class Prompter {
public:
    virtual ~Prompter() = default;
    // Registers and shows the prompt at once; the returned operation waits for the
    // outcome when awaited.
    virtual PromptWait ask(Prompt prompt) = 0;
    // Ends every open prompt that came from this machine.
    virtual void withdraw_gateway(std::string_view gateway) = 0;
};

class WebviewPrompter final : public Prompter {
public:
    WebviewPrompter(std::shared_ptr<kestrafin::EventEmitter> events, Timing timing = {});

    PromptWait ask(Prompt prompt) override;
    void withdraw_gateway(std::string_view gateway) override;
    // Delivers the page's answer to the open prompt with this id; anything else is ignored.
    void answer(std::string_view id, Answer answer);

    // Ids of the open prompts (for tests and diagnostics).
    std::vector<std::string> open_ids() const;

    struct Pending {
        std::optional<std::string> gateway;
        std::uint64_t token = 0;  // tells this ask's entry from a later one under the same id
        core::OneshotSender<Answer> sender;
    };
    struct Table {
        std::mutex mutex;
        std::map<std::string, Pending, std::less<>> entries;
        std::uint64_t next_token = 1;
    };

private:
    std::shared_ptr<kestrafin::EventEmitter> m_events;
    std::shared_ptr<Table> m_table;
    Timing m_timing;
};

} // namespace device
