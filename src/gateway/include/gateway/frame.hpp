// The reading side of the gateway line protocol: one line parsed into a Frame whose
// members stay raw slices of the line, the routing members peeked out of params and
// results, the classification of a line, and the wait for a handshake reply.
#pragma once

#include "gateway/error.hpp"
#include "gateway/event_payload.hpp"
#include "gateway/raw.hpp"

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "gw_protocol/bounded_lines.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace gateway {

// One received line. The raw members are slices of the parsed text, which must outlive
// the frame; a member whose value is null counts as absent.
struct Frame {
    std::optional<std::string_view> id;
    std::optional<std::string_view> method;
    std::optional<std::string_view> params;
    std::optional<std::string_view> result;
    std::optional<nlohmann::json> error;

    // The line must be one JSON object and nothing but white space after it; one of the
    // five members twice is "duplicate field `<key>`". Other keys are skipped.
    [[nodiscard]] static std::expected<Frame, core::json::Error> parse(std::string_view line);
};

// The routing members of a notification's params or a reply's result, as raw slices.
struct Peek {
    std::optional<std::string_view> subscription_id;
    std::optional<std::string_view> seq;
    std::optional<std::string_view> event_seq;
    std::optional<std::string_view> high_water_seq;
    std::optional<std::string_view> reason;
    std::optional<std::string_view> gateway_version;
    std::optional<std::string_view> gateway_platform;

    // Never fails: anything that is not one well-formed object without a repeated one of
    // the seven keys gives every member absent.
    [[nodiscard]] static Peek of(std::string_view raw);
};

// What one received line is, by the rules the serving loop applies.
namespace incoming {
struct Blank {};  // empty after trimming: ignored
struct Unparseable {
    std::string error;  // the reader's text
};
struct Neither {};  // no method and no numeric id
// A question from the daemon: a method and a JSON string id.
struct DaemonRequest {
    nlohmann::json id;
    std::string method;
    nlohmann::json params;  // null when absent or not decodable
    // The params exactly as written ("null" when absent): the parsed value above has lost
    // repeated keys, which a strict reader of the params must still see.
    std::string raw_params;
};
// A notification: a method and no string id. `params` is raw ("null" when absent).
struct Notification {
    std::string method;
    std::string_view params;
    Peek peek;  // of the params when present
};
// A reply to one of our requests: "error" wins over "result"; a missing result is null.
struct Reply {
    std::uint64_t id;
    std::expected<std::string_view, GatewayError> outcome;
};
} // namespace incoming

using Incoming = std::variant<incoming::Blank, incoming::Unparseable, incoming::Neither, incoming::DaemonRequest,
                              incoming::Notification, incoming::Reply>;

// Classifies one line as read (trimmed here). Slices in the result refer to `line`. Logs
// at warn "dropping unparseable gateway frame: <error>" and at debug "frame is neither a
// response nor a notification" for the two kinds that are dropped. A reply nested deeper
// than the reader's bound is not dropped: it is a Reply that fails its request at once
// with the transport error "undecodable answer: <reader's error>".
[[nodiscard]] Incoming classify(std::string_view line);

// The reader's failure for nesting beyond its bound.
inline constexpr std::string_view k_too_deep_message = "recursion limit exceeded";

// When `error` (the reader's failure for `line`) is its nesting bound and the line is a
// reply with a numeric id (equal to `awaited` when one is given): the transport error
// that fails that request, with the id stored in `id_out`. Nothing otherwise.
[[nodiscard]] std::optional<GatewayError> too_deep_reply(std::string_view line, const core::json::Error& error,
                                                         std::optional<std::uint64_t> awaited,
                                                         std::uint64_t* id_out = nullptr);

// The rpc error of a reply's error member: its integer "code" within the signed 64-bit
// range else -1, its string "message" else "unknown error".
[[nodiscard]] GatewayError rpc_error_of(const nlohmann::json& error);

// Trims JSON white space and the other ASCII white space at both ends.
[[nodiscard]] std::string_view trim_line(std::string_view line);

// The texts of the handshake's own time limits, which the caller enforces.
[[nodiscard]] std::string hello_timeout_text(std::string_view host_id, std::uint64_t ms);
inline constexpr std::string_view k_auth_timeout_text = "auth handshake timed out";

// Waits for the reply with the given id during a handshake: lines with a method go to
// `emit` as gateway events at once (questions are not answered yet), lines that are not
// UTF-8, do not parse or answer another id are skipped, and the whole reply object ends the wait. Fails
// with "read error during hello: <error>" or "connection closed during hello", or, for a
// reply to the awaited id nested deeper than the reader's bound, at once with the text of
// that transport error.
template <class Stream, class Emit>
asio::awaitable<std::expected<nlohmann::json, std::string>> wait_for_reply(gw_protocol::BoundedLines<Stream>& lines,
                                                                          Emit emit, std::string host_id,
                                                                          std::uint64_t id) {
    for (;;) {
        auto next = co_await lines.next_line();
        // A line that is not UTF-8 has been consumed; like a line that does not parse it
        // is skipped.
        if (!next && next.error().kind() == gw_protocol::LineError::Kind::invalid_utf8) continue;
        if (!next) co_return std::unexpected("read error during hello: " + next.error().text());
        if (!*next) co_return std::unexpected(std::string("connection closed during hello"));
        std::string_view line = trim_line(**next);
        if (line.empty()) continue;
        auto frame = Frame::parse(line);
        if (!frame) {
            if (auto deep = too_deep_reply(line, frame.error(), id)) co_return std::unexpected(deep->text());
            continue;
        }
        if (auto method = raw_str(frame->method)) {
            emit(GwEventPayload::from_raw(host_id, method->str(), frame->params.value_or("null")));
            continue;
        }
        if (raw_u64(frame->id) != id) continue;
        auto whole = core::json::parse(line);
        if (!whole) continue;
        co_return std::move(*whole);
    }
}

} // namespace gateway
