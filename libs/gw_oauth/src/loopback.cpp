// The loopback redirect receiver. Each connection is served by a task of its own, so a
// browser's speculative connection that never sends a request cannot hold up the real
// redirect; the first matching redirect claims the completion, and the listener closes
// before its page is written.
#include "gw_oauth/loopback.hpp"

#include <core/bounded_queue.hpp>
#include <core/runtime.hpp>
#include <core/select.hpp>
#include <core/utf8.hpp>
#include <url/form_urlencoded.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sodium.h>

#include <memory>
#include <vector>

namespace gw_oauth::loopback {
namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using Socket = std::shared_ptr<asio::ip::tcp::socket>;

// Equal only when the lengths are; then every byte pair is visited (libsodium's compare
// goes through an optimisation barrier, so no early exit is compiled in).
bool same_state(std::string_view got, std::string_view want) {
    if (got.size() != want.size()) return false;
    if (want.empty()) return true;
    return sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

// One reader's outcome: its connection and the bytes of its head, or nothing.
struct Read {
    Socket socket;
    std::optional<std::string> head;
};

// One of the server loop's events.
struct Event {
    std::optional<asio::ip::tcp::socket> accepted;  // else a reader finished, or the deadline
    std::optional<Read> read;
};

asio::awaitable<std::optional<std::string>> read_bytes(asio::ip::tcp::socket& socket) {
    std::string buffer(k_max_head_bytes, '\0');
    std::size_t end = 0;
    while (end < buffer.size()) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + end, buffer.size() - end),
                                                       as_tuple(use_awaitable));
        if (n > 0) {
            // From 3 bytes before the previous end: a terminator split across reads.
            const std::size_t from = end >= 3 ? end - 3 : 0;
            end += n;
            if (std::string_view(buffer.data() + from, end - from).find("\r\n\r\n") != std::string_view::npos) break;
        }
        if (ec == asio::error::eof || (!ec && n == 0)) break;  // the peer ended its side
        if (ec) co_return std::nullopt;
    }
    buffer.resize(end);
    co_return buffer;
}

// Writes the whole reply (a write error ends it silently), shuts the sending side after a
// page, and closes the connection.
asio::awaitable<void> answer(asio::ip::tcp::socket& socket, std::string_view text, bool shutdown) {
    (void)co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), as_tuple(use_awaitable));
    asio::error_code ignored;
    if (shutdown) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

asio::awaitable<void> reader(Socket socket, std::chrono::milliseconds limit, core::QueueSender<Read> done) {
    Read read;
    read.socket = socket;
    read.head = co_await read_head(*socket, limit);
    if (!read.head) {
        asio::error_code ignored;
        socket->close(ignored);
    }
    (void)done.try_send(std::move(read));  // room for every reader; a stopped server is gone
}

asio::awaitable<std::optional<Event>> accept_branch(asio::ip::tcp::acceptor& listener) {
    auto [ec, socket] = co_await listener.async_accept(as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return std::nullopt;  // the other event came first
    Event event;
    if (!ec) event.accepted.emplace(std::move(socket));
    co_return event;  // a failed accept is an event with nothing: the server stops
}

asio::awaitable<std::optional<Event>> deadline_branch(asio::steady_timer& deadline) {
    auto [ec] = co_await deadline.async_wait(as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;
    co_return Event{};
}

asio::awaitable<std::optional<Event>> finished_branch(core::QueueReceiver<Read>& done) {
    auto read = co_await done.receive();
    if (!read) co_return std::nullopt;
    Event event;
    event.read.emplace(std::move(*read));
    co_return event;
}

} // namespace

asio::awaitable<std::optional<std::string>> read_head(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto done = co_await (read_bytes(socket) || timer.async_wait(as_tuple(use_awaitable)));
    if (done.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(done));
}

std::optional<Callback> parse_callback(std::string_view head) {
    const std::size_t end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(0, end);
    if (!core::utf8::is_valid(line)) return std::nullopt;
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (method != "GET" || !version.starts_with("HTTP/1.")) return std::nullopt;
    const std::size_t mark = target.find('?');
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
    return std::string("HTTP/1.1 ") + (success ? "200 OK" : "400 Bad Request") +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer"
           "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

asio::awaitable<std::expected<asio::ip::tcp::acceptor, std::string>> bind() {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    auto [resolve_error, results] = co_await resolver.async_resolve("127.0.0.1", "0", asio::ip::tcp::resolver::numeric_host |
                                                                                           asio::ip::tcp::resolver::numeric_service,
                                                                    as_tuple(use_awaitable));
    if (resolve_error) co_return std::unexpected(resolve_error.message());
    std::string last = "could not resolve to any address";
    for (const auto& entry : results) {
        asio::ip::tcp::acceptor acceptor(executor);
        asio::error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) co_return std::move(acceptor);
        last = ec.message();
    }
    co_return std::unexpected(std::move(last));
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, std::string expected_state, Timing timing,
                            Completion completion) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, timing.limit);
    auto [sender, finished] = core::bounded_queue<Read>(k_max_readers);
    std::vector<std::weak_ptr<asio::ip::tcp::socket>> reading;
    std::size_t readers = 0;
    for (;;) {
        // An accepted connection (before the deadline), or a reader that finished.
        std::vector<asio::awaitable<std::optional<Event>>> branches;
        branches.reserve(3);
        branches.push_back(accept_branch(listener));
        branches.push_back(deadline_branch(deadline));
        if (readers > 0) branches.push_back(finished_branch(finished));
        auto events = co_await core::select(std::move(branches));
        bool stop = events.empty();
        for (auto& [index, event] : events) {
            if (event.read) {
                --readers;
                continue;  // looked at below, one at a time
            }
            if (!event.accepted) {
                stop = true;  // the deadline, or accepting failed
                continue;
            }
            if (readers >= k_max_readers) {
                asio::error_code ignored;
                event.accepted->close(ignored);  // closed at once, unanswered
                continue;
            }
            ++readers;
            auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(*event.accepted));
            std::erase_if(reading, [](const auto& weak) { return weak.expired(); });
            reading.push_back(socket);
            auto task = reader(socket, timing.head, sender);
            asio::co_spawn(executor, std::move(task), asio::detached);
        }
        for (auto& [index, event] : events) {
            if (stop || !event.read || !event.read->head) continue;
            asio::ip::tcp::socket& socket = *event.read->socket;
            auto callback = parse_callback(*event.read->head);
            if (!callback) {
                co_await answer(socket, k_not_found, false);
                continue;
            }
            if (!completion || !same_state(callback->state.value_or(""), expected_state)) {
                const std::string refusal = page(false, k_unknown_link);
                co_await answer(socket, refusal, true);
                continue;
            }
            // The handler is used once; meanwhile nothing is accepted or looked at.
            Completion handler = std::move(completion);
            completion = nullptr;
            auto running = handler(std::move(*callback));
            auto outcome = co_await std::move(running);
            const std::string reply =
                outcome ? page(true, k_connected) : page(false, std::string(k_failed) + outcome.error());
            // Nothing answers on the port once the page is shown.
            asio::error_code ignored;
            listener.close(ignored);
            co_await answer(socket, reply, true);
            stop = true;
        }
        if (stop) break;
    }
    // Stopping abandons the readers still running, unanswered, and the handler unused.
    asio::error_code ignored;
    listener.close(ignored);
    finished.close();
    for (auto& weak : reading) {
        if (auto socket = weak.lock()) socket->close(ignored);
    }
}

} // namespace gw_oauth::loopback
