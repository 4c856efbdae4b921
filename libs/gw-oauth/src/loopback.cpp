// The loopback redirect receiver. Each connection is served by a task of its own, so a
// browser's speculative connection that never sends a request cannot hold up the real
// redirect; the first matching redirect claims the completion, and the listener closes
// before its page is written.
#include "gw_oauth/loopback.hpp"

#include <core/runtime.hpp>
#include <core/utf8.hpp>
#include <url/form_urlencoded.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sodium.h>

#include <memory>

namespace gw_oauth::loopback {
namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;

// Runs a small web server for a single sign-in. serve starts a handle task for each accepted
// connection; handle reads and parses the head, and the first redirect with the expected state
// runs the completion and gets its outcome as a page. The tasks meet in one Shared object, where
// claimed admits a single redirect and expired stops later claims. Closing the listener, by expire
// or by the claiming handle, ends the accept loop. same_state compares sizes first because
// sodium_memcmp needs buffers of equal length.
bool same_state(std::string_view got, std::string_view want) {
    if (got.size() != want.size()) return false;
    if (want.empty()) return true;
    return sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

// Owned jointly by serve, expire and the handle tasks, because a handle may still be writing its
// page after serve has returned. The flags are plain bools, so these tasks must not run on several
// threads at once.
struct Shared {
    asio::ip::tcp::acceptor listener;
    std::string expected_state;
    Completion completion;
    asio::steady_timer deadline;
    // Never reset, even when the completion fails, so a new attempt needs a new receiver.
    bool claimed = false;
    bool expired = false;
};

asio::awaitable<void> expire(std::shared_ptr<Shared> shared) {
    auto [ec] = co_await shared->deadline.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;  // cancelled: the receiver stopped first
    shared->expired = true;
    if (shared->claimed) co_return;  // a completion runs; its page closes the listener
    asio::error_code ignored;
    // Closing aborts the pending accept in serve, which then leaves its loop.
    shared->listener.close(ignored);
}

// Reads a request head: up to the blank line, at most k_max_head_bytes, within `limit`.
asio::awaitable<std::optional<std::string>> read_head(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    std::string head;
    // The coroutine reaches head and socket through this closure, so the closure must stay alive
    // until the co_await below has finished.
    auto reading = [&]() -> asio::awaitable<bool> {
        char buf[2048];
        while (head.size() < k_max_head_bytes) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
            if (n) head.append(buf, n);
            if (head.find("\r\n\r\n") != std::string::npos) co_return true;
            // The peer stopped sending before the blank line. One complete line is enough, since
            // parse_callback looks at the request line only.
            if (ec) co_return head.find("\r\n") != std::string::npos;
        }
        co_return true;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto waiting = [&]() -> asio::awaitable<void> {
        (void)co_await timer.async_wait(as_tuple(use_awaitable));
    };
    // Whichever finishes first cancels the other. Index 0 means the reading won; index 1 means the
    // time ran out, and the partial head is discarded.
    auto done = co_await (reading() || waiting());
    if (done.index() != 0 || !std::get<0>(done)) co_return std::nullopt;
    co_return head;
}

// The text is only viewed, so the caller must keep it alive until the co_await ends.
asio::awaitable<void> answer(asio::ip::tcp::socket& socket, std::string_view text) {
    (void)co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), as_tuple(use_awaitable));
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> handle(std::shared_ptr<Shared> shared, asio::ip::tcp::socket socket, Timing timing) {
    auto head = co_await read_head(socket, timing.head);
    if (!head) co_return;
    auto callback = parse_callback(*head);
    if (!callback) {
        co_await answer(socket, k_not_found);
        co_return;
    }
    // Past the deadline and unclaimed, the connection is dropped without a page. If a redirect was
    // claimed in time, later ones still get the unknown-link page below.
    if (shared->expired && !shared->claimed) co_return;
    if (shared->claimed || !callback->state || !same_state(*callback->state, shared->expected_state)) {
        co_await answer(socket, page(false, k_unknown_link));
        co_return;
    }
    // Set before the completion is awaited: a second redirect handled during that wait must find
    // it already taken. Nothing suspends between the test above and this line.
    shared->claimed = true;
    auto outcome = co_await shared->completion(std::move(*callback));
    const std::string reply =
        outcome ? page(true, k_connected) : page(false, std::string(k_failed) + outcome.error());
    // The receiver stops before the browser has its page, so nothing answers on the port
    // once the page is shown.
    asio::error_code ignored;
    shared->listener.close(ignored);
    co_await answer(socket, reply);
}

} // namespace

std::optional<Callback> parse_callback(std::string_view head) {
    const std::size_t end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(0, end);
    if (!core::utf8::is_valid(line)) return std::nullopt;
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find(' ', first + 1);
    // Demands exactly two blanks. In "GET /cb?code=x HTTP/1.1" they are at 3 and 14, so the target
    // is the 10 characters from position 4.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (method != "GET" || !version.starts_with("HTTP/1.")) return std::nullopt;
    const std::size_t mark = target.find('?');
    // Without a "?" the whole target is compared. "/cb/" and "/cbx" are refused, while a bare
    // "/cb" gives a Callback with no fields set, which handle answers with the unknown-link page.
    if (target.substr(0, mark) != "/cb") return std::nullopt;
    const std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
    Callback out;
    for (auto& [name, value] : url::form_urlencoded_parse(query)) {
        if (name == "code") out.code = std::move(value);
        else if (name == "state") out.state = std::move(value);
        else if (name == "error") out.error = std::move(value);
    }
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte in one pass, so the "&" of an added reference is not escaped again. UTF-8
    // text survives, as the five characters never occur inside a multi-byte sequence.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string page(bool success, std::string_view message) {
    const std::string body = "<!doctype html><meta charset=utf-8><title>Kestrafin</title><body style=\""
                             "font:15px system-ui;background:#111;color:#eee;padding:48px\"><p>" +
                             html_escape(message) + "</p>";
    // The page's address still holds the query with its code and state; no-referrer keeps it out
    // of Referer headers. The length is taken from the finished body, after escaping.
    return std::string("HTTP/1.1 ") + (success ? "200 OK" : "400 Bad Request") +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer"
           "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::string expected_state, Timing timing,
                            Completion completion) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Shared>(Shared{std::move(listener), std::move(expected_state), std::move(completion),
                                                  asio::steady_timer(executor, timing.limit)});
    asio::co_spawn(executor, expire(shared), asio::detached);
    for (;;) {
        auto [ec, socket] = co_await shared->listener.async_accept(as_tuple(use_awaitable));
        if (ec) {
            // Both ways of closing the listener end here, whichever error the accept reports.
            if (!shared->listener.is_open()) break;
            if (ec == asio::error::operation_aborted) break;
            continue;  // a connection that went away before it was taken
        }
        asio::co_spawn(executor, handle(shared, std::move(socket), timing), asio::detached);
    }
    // Wakes expire, which would otherwise keep Shared alive until the limit passes, ten minutes by
    // default.
    shared->deadline.cancel();
}

} // namespace gw_oauth::loopback
