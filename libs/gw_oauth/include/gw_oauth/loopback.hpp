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
    std::chrono::milliseconds head{5'000};
};

// The longest request head read; what follows is not looked at.
inline constexpr std::size_t k_max_head_bytes = 16384;
// Connections read at once; one more is closed unanswered.
inline constexpr std::size_t k_max_readers = 16;

// Reads a request head within `limit`: up to the blank line (found also when it is split
// across reads), the end of the peer's data, or a full 16,384-byte buffer. A read error or
// the limit passing gives nothing (the caller closes the connection).
asio::awaitable<std::optional<std::string>> read_head(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);

// The completion of a sign-in: nothing on success, else the failure's message.
using Completion = std::function<asio::awaitable<std::expected<void, std::string>>(Callback)>;

// A listener on "127.0.0.1:0", each resolved address tried in turn (the last failure's
// text kept; "could not resolve to any address" when there was none), on the calling
// task's executor. The caller reads its port for the redirect URI.
asio::awaitable<std::expected<asio::ip::tcp::acceptor, std::string>> bind();

// Answers HTTP requests on `listener` until the completion has run once for the first
// redirect whose state equals `expected_state` (compared in constant time) and the
// browser has its page, until `timing.limit` passes or until accepting fails (then the
// completion never runs). At most 16 connections are read at a time, each by a task of
// its own; the replies are written by the serving task, one at a time. Requests that are
// no redirect to "/cb" get the 404 (no shutdown); a redirect with a missing or other state
// gets the unknown-link page and the wait goes on. While the completion runs nothing is
// accepted or looked at.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::string expected_state, Timing timing,
                            Completion completion);

} // namespace gw_oauth::loopback
