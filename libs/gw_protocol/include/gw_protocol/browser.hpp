// The browser agent's share of the gateway protocol: the "browser.request" record that a
// machine's daemon sends, and whether a URL host names this computer's loopback interface.
#pragma once

#include "core/json_read.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gw_protocol::browser {

// True only for "localhost", "127.0.0.1" and "::1" (brackets and ASCII case ignored).
[[nodiscard]] bool is_loopback_host(std::string_view host) noexcept;

// One browser-agent request: the params of "browser.request".
struct BrowserRequest {
    std::string session_id;
    std::string op;
    core::json::Value args = core::json::Value::object();  // always an object
    std::uint64_t deadline_ms = 0;
    std::vector<std::string> origins;  // serialised origins allowed besides loopback pages

    // Reads the params text strictly: an object (unknown keys ignored, a key of the record
    // given twice refused with "duplicate field `<key>`" and its place) or an array of
    // four or five elements in the order session_id, op, args, deadline_ms, origins. A
    // null "args" or "origins", a negative or fractional "deadline_ms" and every other
    // JSON kind fail with the reader's text.
    [[nodiscard]] static core::json::Result<BrowserRequest> read(std::string_view text);
};

} // namespace gw_protocol::browser
