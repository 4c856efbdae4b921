// Frame parsing and line classification over the strict reader's raw slices: a line is
// checked in one pass and only the members routing needs are decoded.
#include "gateway/frame.hpp"

#include "log_target.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace gateway {
namespace {

// Turns one line from the gateway into a reply, a request, a notification or a reason to skip it.
// classify trims the line, has Frame::parse slice its members, and then decides by which of them
// are present; a notification also gets a Peek at a few members of its params. When the reader
// refuses a line for its nesting, too_deep_reply scans it again without recursion, so the request
// it answers can still be failed by id. rpc_error_of turns a reply's error member into a
// GatewayError.
bool is_null(std::string_view raw) { return raw == "null"; }

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size() && json_space(s[i])) ++i;
    return i;
}

// The end of the string that opens at `i`, just past its closing quote.
std::size_t skip_string(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        // Steps over the escaped character too, so the quote in \" does not end the string. An
        // unterminated string ends at the end of the text.
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return s.size();
}

// The end of the value that starts at `i`, at any depth: containers are stepped over by
// counting brackets outside strings, so that nothing here recurses.
std::size_t skip_value(std::string_view s, std::size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '"') return skip_string(s, i);
    if (s[i] != '{' && s[i] != '[') {
        while (i < s.size() && !json_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
        return i;
    }
    std::size_t depth = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            i = skip_string(s, i);
            continue;
        }
        // The value starts with a bracket, so depth is at least 1 before the first decrement. For
        // {"a":[1]} it goes 1, 2, 1, 0 and the end is just past the last brace. Braces and square
        // brackets are counted alike, without matching their kinds.
        if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
    }
    return i;
}

// The numeric id of a reply whose line the reader refused for its nesting alone: the
// top-level members are stepped through without a depth bound. Nothing when the line has
// a method (not a reply) or no numeric id.
std::optional<std::uint64_t> reply_id_of_deep_line(std::string_view line) {
    std::size_t i = skip_space(line, 0);
    if (i >= line.size() || line[i] != '{') return std::nullopt;
    std::optional<std::uint64_t> id;
    bool method = false;
    i = skip_space(line, i + 1);
    while (i < line.size() && line[i] == '"') {
        std::size_t key_end = skip_string(line, i);
        // Drops both quotes: for "id" opening at 1, key_end is 5 and the length is 5 - 1 - 2 = 2.
        // Escapes are not decoded, so only a plainly written key matches.
        std::string_view key = line.substr(i + 1, key_end - i - 2);
        i = skip_space(line, key_end);
        if (i >= line.size() || line[i] != ':') return std::nullopt;
        i = skip_space(line, i + 1);
        std::size_t value_end = skip_value(line, i);
        std::string_view value = line.substr(i, value_end - i);
        // A repeated id overwrites the earlier one, unlike in Frame::parse, which refuses
        // duplicates.
        if (key == "id") id = raw_u64(value);
        // Only a string makes it a method, so a reply carrying "method":null still counts as a
        // reply.
        if (key == "method" && value.starts_with('"')) method = true;
        i = skip_space(line, value_end);
        if (i < line.size() && line[i] == ',') i = skip_space(line, i + 1);
    }
    if (method) return std::nullopt;
    return id;
}

} // namespace

// Gives an error only for a refusal caused by nesting, on a line with a numeric id that equals the
// awaited one if there is one. id_out is written only when an error is returned.
std::optional<GatewayError> too_deep_reply(std::string_view line, const core::json::Error& error,
                                           std::optional<std::uint64_t> awaited, std::uint64_t* id_out) {
    if (error.message != k_too_deep_message) return std::nullopt;
    auto id = reply_id_of_deep_line(line);
    if (!id || (awaited && *id != *awaited)) return std::nullopt;
    if (id_out) *id_out = *id;
    return GatewayError::transport("undecodable answer: " + error.text());
}

std::expected<Frame, core::json::Error> Frame::parse(std::string_view line) {
    core::json::TextReader r(line);
    Frame f;
    if (auto s = r.begin_object("struct Frame"); !s) return std::unexpected(s.error());
    std::array<bool, 5> seen{};
    static constexpr std::array<std::string_view, 5> k_keys = {"id", "method", "params", "result", "error"};
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // One past the last key stands for an unknown member. Its value is still read, so broken
        // JSON inside it fails the line, but it is then ignored and may repeat.
        std::size_t which = k_keys.size();
        for (std::size_t i = 0; i < k_keys.size(); ++i) {
            if (**key == k_keys[i]) which = i;
        }
        if (which < k_keys.size()) {
            // Checked before the null test below, so "id":null followed by "id":1 is refused as a
            // duplicate.
            if (seen[which]) return std::unexpected(r.error(fmt::format("duplicate field `{}`", k_keys[which])));
            seen[which] = true;
        }
        auto raw = r.raw_value();
        if (!raw) return std::unexpected(raw.error());
        // A null member is treated as absent, so "error":null does not turn a reply into a
        // failure.
        if (which == k_keys.size() || is_null(*raw)) continue;
        switch (which) {
        case 0: f.id = *raw; break;
        case 1: f.method = *raw; break;
        case 2: f.params = *raw; break;
        case 3: f.result = *raw; break;
        case 4: {
            // The one member decoded here, as rpc_error_of needs its structure; the others stay
            // raw slices.
            auto v = core::json::parse(*raw);
            if (!v) return std::unexpected(v.error());
            f.error = std::move(*v);
            break;
        }
        }
    }
    // Fails the line if anything but whitespace follows the object.
    if (auto s = r.end(); !s) return std::unexpected(s.error());
    return f;
}

// Picks seven known members out of a params object as raw slices. Input that is not an object, is
// malformed or repeats one of these keys gives an empty Peek, not a partly filled one.
Peek Peek::of(std::string_view raw) {
    core::json::TextReader r(raw);
    Peek p;
    if (!r.begin_object()) return {};
    // Paired with k_keys by index, so both arrays must keep the same order.
    std::array<std::optional<std::string_view>*, 7> slots = {&p.subscription_id, &p.seq,           &p.event_seq,
                                                              &p.high_water_seq,  &p.reason,       &p.gateway_version,
                                                              &p.gateway_platform};
    static constexpr std::array<std::string_view, 7> k_keys = {"subscription_id", "seq",    "event_seq",      "high_water_seq",
                                                               "reason",          "gateway_version", "gateway_platform"};
    std::array<bool, 7> seen{};
    for (;;) {
        auto key = r.next_key();
        if (!key) return {};
        if (!*key) break;
        std::size_t which = k_keys.size();
        for (std::size_t i = 0; i < k_keys.size(); ++i) {
            if (**key == k_keys[i]) which = i;
        }
        if (which < k_keys.size()) {
            if (seen[which]) return {};
            seen[which] = true;
        }
        auto v = r.raw_value();
        if (!v) return {};
        if (which < k_keys.size() && !is_null(*v)) *slots[which] = *v;
    }
    if (!r.end()) return {};
    return p;
}

std::string_view trim_line(std::string_view line) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!line.empty() && ws(line.front())) line.remove_prefix(1);
    while (!line.empty() && ws(line.back())) line.remove_suffix(1);
    return line;
}

GatewayError rpc_error_of(const nlohmann::json& error) {
    // These defaults remain when a part is missing or has the wrong type; code and message fall
    // back independently.
    std::int64_t code = -1;
    std::string message = "unknown error";
    if (error.is_object()) {
        auto c = error.find("code");
        if (c != error.end()) {
            // The library's is_number_integer is true for unsigned values as well, hence the
            // second test. So -32601 is taken here and 404 by the next branch, while 1.5 or a
            // value above the int64 maximum leaves the code at -1.
            if (c->is_number_integer() && !c->is_number_unsigned()) {
                code = c->get<std::int64_t>();
            } else if (c->is_number_unsigned() &&
                       c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                code = static_cast<std::int64_t>(c->get<std::uint64_t>());
            }
        }
        auto m = error.find("message");
        if (m != error.end() && m->is_string()) message = m->get<std::string>();
    }
    return GatewayError::rpc(code, std::move(message));
}

Incoming classify(std::string_view raw_line) {
    std::string_view line = trim_line(raw_line);
    if (line.empty()) return incoming::Blank{};
    auto frame = Frame::parse(line);
    if (!frame) {
        // A reply nested deeper than the reader goes still answers its request, at once.
        std::uint64_t id = 0;
        // No id is awaited at this point, so a numeric id of any value is accepted and passed on
        // in the Reply.
        if (auto deep = too_deep_reply(line, frame.error(), std::nullopt, &id)) {
            core::log::warn(k_target, "gateway reply nested too deeply: " + frame.error().text());
            return incoming::Reply{id, std::unexpected(std::move(*deep))};
        }
        std::string text = frame.error().text();
        core::log::warn(k_target, "dropping unparseable gateway frame: " + text);
        return incoming::Unparseable{std::move(text)};
    }
    if (auto method = raw_str(frame->method)) {
        // Only a string id makes this a request: with a method, "id":"a1" gives a DaemonRequest,
        // and "id":5 gives a Notification.
        if (frame->id && frame->id->starts_with('"')) {
            if (auto id = core::json::parse(*frame->id)) {
                nlohmann::json params = nullptr;
                if (frame->params) {
                    // If decoding fails, params stays null while the raw text below still holds
                    // what was received.
                    if (auto p = core::json::parse(*frame->params)) params = std::move(*p);
                }
                return incoming::DaemonRequest{std::move(*id), method->str(), std::move(params),
                                               std::string(frame->params.value_or("null"))};
            }
        }
        incoming::Notification n{method->str(), frame->params.value_or("null"), {}};
        if (frame->params) n.peek = Peek::of(*frame->params);
        return n;
    }
    auto id = raw_u64(frame->id);
    if (!id) {
        core::log::debug(k_target, "frame is neither a response nor a notification");
        return incoming::Neither{};
    }
    // The error is looked at first, so a reply with both members counts as failed.
    if (frame->error) return incoming::Reply{*id, std::unexpected(rpc_error_of(*frame->error))};
    // Without a result, or with a null one, the reply succeeds with the text "null".
    return incoming::Reply{*id, frame->result.value_or("null")};
}

std::string hello_timeout_text(std::string_view host_id, std::uint64_t ms) {
    return fmt::format("hello handshake with `{}` timed out after {}ms", host_id, ms);
}

} // namespace gateway
