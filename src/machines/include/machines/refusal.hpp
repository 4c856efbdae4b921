// The one sentence for a site answer that is not a success: a fixed text when the site
// no longer accepts the session, the site's own explanation when its body carries one,
// and otherwise the site's host with the HTTP status.
#pragma once

#include <gw_http/client.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace machines {

// A refusal body read past this size carries no detail.
inline constexpr std::uint64_t refusal_body_cap = 64u << 10;

// The detail a refusal body carries: its "error" when that is a string, else its
// "message" when that is a string; none when the one chosen is empty or blank, or the
// body is not {"error", "message"} (either may be null or absent; other members skipped;
// a member given twice, or one of another type, makes the body unreadable) or the array
// of those two values.
std::optional<std::string> refusal_detail(std::string_view body);

// The text for a refusal with this status and (already read) body from `site_origin`:
// 401 gives "<host> did not accept this device's session; sign in again"; otherwise the
// detail as sent (not trimmed), or "<host> answered <status> <reason phrase>".
std::string refusal_text(int status, std::optional<std::string_view> body, std::string_view site_origin);

// `machines::refused`: reads the reply's body (at most refusal_body_cap bytes; a longer
// one, or a read that fails, carries no detail) and gives refusal_text. Never fails.
asio::awaitable<std::string> refused(gw_http::Response reply, std::string site_origin);

} // namespace machines
