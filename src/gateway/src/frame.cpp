// Frame parsing and line classification over the strict reader's raw slices: a line is
// checked in one pass and only the members routing needs are decoded.
#include "gateway/frame.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace gateway {
namespace {

constexpr std::string_view k_target = "gateway";

bool is_null(std::string_view raw) { return raw == "null"; }

} // namespace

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
        std::size_t which = k_keys.size();
        for (std::size_t i = 0; i < k_keys.size(); ++i) {
            if (**key == k_keys[i]) which = i;
        }
        if (which < k_keys.size()) {
            if (seen[which]) return std::unexpected(r.error(fmt::format("duplicate field `{}`", k_keys[which])));
            seen[which] = true;
        }
        auto raw = r.raw_value();
        if (!raw) return std::unexpected(raw.error());
        if (which == k_keys.size() || is_null(*raw)) continue;
        switch (which) {
        case 0: f.id = *raw; break;
        case 1: f.method = *raw; break;
        case 2: f.params = *raw; break;
        case 3: f.result = *raw; break;
        case 4: {
            auto v = core::json::parse(*raw);
            if (!v) return std::unexpected(v.error());
            f.error = std::move(*v);
            break;
        }
        }
    }
    if (auto s = r.end(); !s) return std::unexpected(s.error());
    return f;
}

Peek Peek::of(std::string_view raw) {
    core::json::TextReader r(raw);
    Peek p;
    if (!r.begin_object()) return {};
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
    std::int64_t code = -1;
    std::string message = "unknown error";
    if (error.is_object()) {
        auto c = error.find("code");
        if (c != error.end()) {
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
        std::string text = frame.error().text();
        core::log::warn(k_target, "dropping unparseable gateway frame: " + text);
        return incoming::Unparseable{std::move(text)};
    }
    if (auto method = raw_str(frame->method)) {
        if (frame->id && frame->id->starts_with('"')) {
            if (auto id = core::json::parse(*frame->id)) {
                nlohmann::json params = nullptr;
                if (frame->params) {
                    if (auto p = core::json::parse(*frame->params)) params = std::move(*p);
                }
                return incoming::DaemonRequest{std::move(*id), method->str(), std::move(params)};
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
    if (frame->error) return incoming::Reply{*id, std::unexpected(rpc_error_of(*frame->error))};
    return incoming::Reply{*id, frame->result.value_or("null")};
}

std::string hello_timeout_text(std::string_view host_id, std::uint64_t ms) {
    return fmt::format("hello handshake with `{}` timed out after {}ms", host_id, ms);
}

} // namespace gateway
