// The loopback redirect receiver of a browser sign-in: the reading of the browser's
// request for "/cb", the page the browser is shown, and the serving task that answers
// on a listener on 127.0.0.1 until the sign-in completes or its time is up.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gw_oauth::loopback {

// What a redirect carried.
struct Callback {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    bool operator==(const Callback&) const = default;
};

// Reads the head of an HTTP request: nothing unless its request line is exactly
// "GET /cb[?query] HTTP/1.x"; the query's "code", "state" and "error", the last value of
// each winning.
std::optional<Callback> parse_callback(std::string_view head);

// The complete HTTP/1.1 response for the browser: 200 on success, 400 otherwise, the
// message escaped into a small page, its length in bytes.
std::string page(bool success, std::string_view message);
// "&", "<", ">", '"' and "'" as HTML character references.
std::string html_escape(std::string_view text);

inline constexpr std::string_view k_not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view k_connected = "Connected. You can close this tab and return to Kestrafin.";
inline constexpr std::string_view k_failed = "Sign-in failed: ";
inline constexpr std::string_view k_unknown_link =
    "This sign-in link is unknown or already used. Start again in Kestrafin.";

struct Timing {
    // How long the receiver answers at all.
    std::chrono::milliseconds limit{600'000};
    // How long one connection may take to send its request head.
    std::chrono::milliseconds head{10'000};
};

// The longest request head read; what follows is not looked at.
inline constexpr std::size_t k_max_head_bytes = 16384;

// The completion of a sign-in: nothing on success, else the failure's message.
using Completion = std::function<asio::awaitable<std::expected<void, std::string>>(Callback)>;

// Answers HTTP requests on `listener` until the completion has run once for the first
// redirect whose state equals `expected_state` (compared in constant time) and the
// browser has its page, or until `timing.limit` passes (then the completion never runs).
// Requests that are no redirect to "/cb" get the 404; a redirect with a missing or other
// state, or one after the first, gets the unknown-link page and the wait goes on.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::string expected_state, Timing timing,
                            Completion completion);

} // namespace gw_oauth::loopback
