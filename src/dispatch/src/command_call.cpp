// The argument readers' texts and lookups.
#include "dispatch/command_call.hpp"

#include <replies/error_json.hpp>

#include <charconv>
#include <set>

namespace kestrafin {

// Turns a call's payload into typed arguments and a body's result into a reply or rejection. The
// arg templates in the header get the parsed value from lookup; for types that refuse a repeated
// key, convert first consults repeated_key or repeated_top_key, which go back to the page's text
// through raw_arg because the parsed payload no longer shows the duplicate. A failure ends as one
// of the args texts wrapped by reject_text. The views and pointers handed out here point into the
// stored call, so they must not outlive it.
Rejection reject_text(std::string_view text) { return Rejection{error_json(text)}; }

CommandOutcome reply_result(std::expected<ResultBody, std::string> body) {
    if (!body) return std::unexpected(reject_text(body.error()));
    return std::move(*body);
}

CommandOutcome reply_json(const nlohmann::json& value) { return reply_result(command_result_body(value)); }

CommandOutcome reply_null() { return command_result_body(); }

namespace args {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}
std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}
std::string bytes_payload(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}
std::string invalid_channel(std::string_view value) {
    return "invalid channel value `" + std::string(value) + "`, expected a string in the `" +
           std::string(channel_prefix) + "ID` format";
}
std::string state_not_managed(std::string_view field, std::string_view command) {
    return core::StateRegistry::not_managed(field, command).message;
}

} // namespace args

bool Channel::send(ChannelMessage message) const {
    if (!m_webview) return false;
    return m_webview->send(m_id, std::move(message));
}

void Channel::when_room(std::size_t limit, std::function<void()> ready) const {
    if (!m_webview) {
        ready();
        return;
    }
    m_webview->when_room(m_id, limit, std::move(ready));
}

std::optional<std::string_view> Call::header(std::string_view name) const {
    // Folds only A to Z by hand, so the result does not depend on the locale; other bytes must
    // match exactly.
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    };
    // The first matching header wins when a name occurs twice.
    for (const auto& h : headers)
        if (same(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

CommandCall::CommandCall(std::shared_ptr<const AppServices> app, Call call)
    : m_app(std::move(app)), m_call(std::move(call)) {}

std::expected<const nlohmann::json*, Rejection> CommandCall::lookup(std::string_view key) const {
    if (std::holds_alternative<Bytes>(m_call.payload))
        return std::unexpected(reject_text(args::invalid_args(key, command(), args::bytes_payload(command(), key))));
    const auto& value = std::get<nlohmann::json>(m_call.payload);
    // Null stands for an absent argument: arg turns it into the missing-key rejection,
    // optional_arg into an empty optional.
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    if (it == value.end()) return nullptr;
    return &*it;
}

std::optional<std::string_view> CommandCall::raw_arg(std::string_view key) const {
    if (!m_call.text) return std::nullopt;
    // The payload parsed already, so the text is sound: find the last value under `key`
    // at the top.
    core::json::TextReader reader(*m_call.text);
    if (reader.peek() != '{' || !reader.begin_object()) return std::nullopt;
    std::optional<std::string_view> found;
    // Runs to the end instead of stopping at the first match: in {"a":1,"a":2} the key a yields 2,
    // the value the payload kept. Values under other keys are read too, since that moves the
    // reader on to the next key.
    for (;;) {
        auto next = reader.next_key();
        if (!next || !*next) break;
        auto raw = reader.raw_value();
        if (!raw) return std::nullopt;
        if (**next == key) found = *raw;
    }
    return found;
}

std::optional<std::string> CommandCall::repeated_key(std::string_view key) const {
    auto found = raw_arg(key);
    if (!found) return std::nullopt;
    auto strict = core::json::parse(*found, {core::json::DuplicateKeys::refuse});
    // Only a repeated key counts here; any other refusal is left to the typed reader that convert
    // runs next on the parsed value.
    if (strict || !strict.error().message.starts_with("duplicate field")) return std::nullopt;
    return std::move(strict.error().message);
}

std::optional<std::string> CommandCall::repeated_top_key(std::string_view key) const {
    auto found = raw_arg(key);
    if (!found) return std::nullopt;
    core::json::TextReader reader(*found);
    if (reader.peek() != '{' || !reader.begin_object()) return std::nullopt;
    std::set<std::string, std::less<>> seen;
    for (;;) {
        auto next = reader.next_key();
        if (!next || !*next) return std::nullopt;
        // Values are skipped without looking inside, so only this object's own keys count:
        // {"a":1,"a":2} gives the text for a, while {"a":{"b":1,"b":2}} passes.
        if (!seen.insert(**next).second) return "duplicate field `" + **next + "`";
        if (!reader.raw_value()) return std::nullopt;
    }
}

std::expected<Channel, Rejection> CommandCall::channel(std::string_view key) const {
    auto text = arg<std::string>(key);
    if (!text) return std::unexpected(text.error());
    std::string_view v = *text;
    if (!v.starts_with(channel_prefix)) return std::unexpected(reject_text(args::invalid_channel(v)));
    std::string_view digits = v.substr(channel_prefix.size());
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The number must fill the rest of the string and fit 32 bits: "__CHANNEL__:7" gives id 7,
    // while a rest of "7x" stops before the end, "-1" is no unsigned number and "4294967296"
    // overflows.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        return std::unexpected(reject_text(args::invalid_channel(v)));
    return Channel(id, m_call.channels);
}

} // namespace kestrafin
