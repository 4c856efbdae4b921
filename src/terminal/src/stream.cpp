// The upgrade exchange on one link, the route choice between a shared peer-to-peer
// connection and a link of its own, the buffered read side and frame writing.
#include "terminal/stream.hpp"

#include "core/io_error.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/select.hpp"
#include "core/waits.hpp"
#include "gateway/actor.hpp"
#include "gw_net/upgrade.hpp"
#include "gw_protocol/stream.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

namespace terminal {
namespace {

// Opens a stream by writing the request lines, then reading reply lines until one settles the
// request; whatever follows that line already belongs to the raw stream and is handed to the
// buffered reader. Every refusal is marked as the link's or the daemon's. That mark steers the
// route: a link failure on a shared connection leads to a freshly dialled link, while a daemon's
// refusal is final. Once open, reads go through the buffer, and frames are written straight to the
// writer in full.
constexpr std::string_view k_target = "terminal";
constexpr std::size_t k_reply_limit = 1'048'576;
constexpr std::size_t k_reply_piece = 8'192;

// Value 1 is the early end and any other value reads as a failed write. Both values in use are
// nonzero, because an error code of 0 tests as success.
class StreamErrors final : public std::error_category {
public:
    const char* name() const noexcept override { return "terminal stream"; }
    std::string message(int value) const override { return value == 1 ? "early eof" : "write zero"; }
};

// Error categories compare by address, so all codes must share this one instance to be equal to
// each other.
const StreamErrors& stream_errors() {
    static const StreamErrors category;
    return category;
}

// Readers may tell the end as this error or as a read of 0 bytes without an error, so callers test
// for both.
bool is_end(const std::error_code& ec) { return ec == asio::error::eof; }

// Carries no code, as the daemon did not answer, and sets the flag that lets upgrade_request try
// another link.
LinkRefusal link_failed(std::string message) { return {{std::nullopt, std::move(message)}, true}; }

std::string compact(const nlohmann::json& value) { return core::json::write_compact(value).value_or("null"); }

// The error's "code" as a refusal carries it: integers of the signed 64-bit range as they
// are, anything else 0.
std::int64_t refusal_code(const nlohmann::json& error) {
    if (!error.is_object()) return 0;
    auto it = error.find("code");
    if (it == error.end()) return 0;
    // The unsigned case comes first because is_number_integer is true for unsigned values too.
    // Thus 9223372036854775808, one above the signed maximum, gives 0 instead of wrapping to a
    // negative number, while -32601 falls through to the signed case and is kept.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

std::string refusal_message(const nlohmann::json& error) {
    if (error.is_object()) {
        auto it = error.find("message");
        if (it != error.end() && it->is_string()) return it->get<std::string>();
    }
    return "request failed";
}

// What one reply line decides: nothing (skip it), a refusal, or the result.
struct Skip {};
using LineOutcome = std::variant<Skip, LinkRefusal, nlohmann::json>;

// Sorts a line by its id, which must match the ids in upgrade_lines: 1 is the auth line, 2 the
// request. Lines that are not JSON objects, or that have another id or none, are skipped.
// account_form only affects the wording of an auth refusal.
LineOutcome judge_line(std::string_view line, bool account_form) {
    auto parsed = core::json::parse(line);
    if (!parsed || !parsed->is_object()) return Skip{};
    const nlohmann::json& msg = *parsed;
    auto id = msg.find("id");
    if (id == msg.end() || !id->is_number_unsigned()) return Skip{};
    const auto n = id->get<std::uint64_t>();
    auto error = msg.find("error");
    if (n == 1) {
        // An accepted auth decides nothing yet; the reply to the request is still to come.
        if (error == msg.end()) return Skip{};
        return LinkRefusal{{std::nullopt, gateway::auth_refusal(*error, account_form).text}, false};
    }
    if (n != 2) return Skip{};
    // The presence of "error" decides, whatever its value, and it wins over a "result" in the same
    // line.
    if (error != msg.end()) return LinkRefusal{{refusal_code(*error), refusal_message(*error)}, false};
    auto result = msg.find("result");
    return result == msg.end() ? nlohmann::json(nullptr) : *result;
}

// A write may take only part of the bytes, so this repeats with the rest. It does not flush;
// callers do that once everything is written.
asio::awaitable<std::error_code> write_all(gw_net::BoxedWriter& writer, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto [ec, n] = co_await writer.async_write_some(asio::buffer(bytes.data(), bytes.size()), 0);
        if (ec) co_return ec;
        // Without this check a writer that takes nothing and reports no error would keep the loop
        // running forever.
        if (n == 0) co_return write_zero();
        bytes = bytes.subspan(n);
    }
    co_return std::error_code{};
}

} // namespace

std::error_code early_eof() { return {1, stream_errors()}; }
std::error_code write_zero() { return {2, stream_errors()}; }

// m_end is taken from m_buffer, not from the parameter, which has been moved from by then. This
// relies on m_buffer being declared before m_end. The leading bytes may be fewer or more than
// k_capacity; m_pos <= m_end <= m_buffer.size() holds either way.
BufferedReader::BufferedReader(gw_net::BoxedReader inner, std::vector<std::uint8_t> leading)
    : m_inner(std::move(inner)), m_buffer(std::move(leading)), m_end(m_buffer.size()) {}

asio::awaitable<gw_net::IoResult> BufferedReader::read_some(asio::mutable_buffer out) {
    // An empty destination gets 0 bytes without touching the link, so here 0 does not mean the end
    // of the stream.
    if (out.size() == 0) co_return gw_net::IoResult{std::error_code{}, 0};
    if (m_pos == m_end) {
        // A read at least as large as the buffer goes straight to the caller.
        if (out.size() >= k_capacity) {
            auto [ec, n] = co_await m_inner.async_read_some(out, 0);
            co_return gw_net::IoResult{ec, n};
        }
        // The first buffer is the leading bytes at whatever size they had. Once they are used up
        // it is replaced by one of the regular size.
        if (m_buffer.size() != k_capacity) {
            m_buffer.assign(k_capacity, 0);
            m_buffer.shrink_to_fit();
        }
        // The buffer is marked empty before waiting and m_end is set only after success, so a
        // failed or cancelled read leaves no stale bytes to be handed out.
        m_pos = m_end = 0;
        auto [ec, n] = co_await m_inner.async_read_some(asio::buffer(m_buffer), 0);
        if (ec || n == 0) co_return gw_net::IoResult{ec, 0};
        m_end = n;
    }
    // Buffered bytes are never topped up from the link in the same call: with 100 held and 8192
    // asked for, the caller gets 100.
    const std::size_t take = std::min(out.size(), m_end - m_pos);
    std::memcpy(out.data(), m_buffer.data() + m_pos, take);
    m_pos += take;
    co_return gw_net::IoResult{std::error_code{}, take};
}

// Must be called only when every buffered byte has been taken, since it overwrites the buffer from
// the front.
asio::awaitable<std::error_code> BufferedReader::refill() {
    if (m_buffer.size() != k_capacity) {
        m_buffer.assign(k_capacity, 0);
        m_buffer.shrink_to_fit();
    }
    m_pos = m_end = 0;
    // Bytes that have already arrived are taken at once, without a trip through the
    // executor and its poll of the sockets; every eighth read of a thread waits its turn
    // all the same, so that a stream that never runs dry lets the other work of its thread
    // run.
    constexpr unsigned k_read_now = 8;
    // Shared by all readers on the thread. Calls 1 to 7 try an immediate read; the eighth raises
    // the count to 8, skips the attempt and waits. An attempt that finds nothing ready also waits.
    thread_local unsigned reads_now = 0;
    std::error_code ec;
    std::size_t n = 0;
    std::optional<gw_net::IoResult> now;
    if (++reads_now < k_read_now) now = m_inner.try_read_some(asio::buffer(m_buffer));
    if (now) {
        std::tie(ec, n) = *now;
    } else {
        // Reset before the wait, so that the count of the thread that started the read is the one
        // cleared.
        reads_now = 0;
        auto got = co_await m_inner.async_read_some(asio::buffer(m_buffer), 0);
        std::tie(ec, n) = got;
    }
    if (is_end(ec) || (!ec && n == 0)) co_return early_eof();
    if (ec) co_return ec;
    m_end = n;
    co_return std::error_code{};
}

// All or nothing: with 3 bytes held and 5 asked for, it returns false and the 3 stay for a later
// read.
bool BufferedReader::take_buffered(std::span<std::uint8_t> out) {
    if (m_end - m_pos < out.size()) return false;
    std::memcpy(out.data(), m_buffer.data() + m_pos, out.size());
    m_pos += out.size();
    return true;
}

bool BufferedReader::append_buffered(std::vector<std::uint8_t>& out, std::size_t n) {
    if (m_end - m_pos < n) return false;
    const auto from = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_pos);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
    m_pos += n;
    return true;
}

// Each round first takes what is buffered, then picks a way to get the rest. With 500 held and
// 20000 wanted, 500 are copied and the other 19500 are read directly into the vector. With 40 held
// and 100 wanted, the rest of 60 refills the buffer, and any surplus stays there for the next
// read. If this fails, the vector may hold a partial or unfilled tail that the caller must not
// use.
asio::awaitable<std::error_code> BufferedReader::read_exact_append(std::vector<std::uint8_t>& out, std::size_t n) {
    out.reserve(out.size() + n);
    for (;;) {
        const std::size_t take = std::min(n, m_end - m_pos);
        out.insert(out.end(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_pos),
                   m_buffer.begin() + static_cast<std::ptrdiff_t>(m_pos + take));
        m_pos += take;
        n -= take;
        if (n == 0) co_return std::error_code{};
        // The buffer is empty at this point, so reading past it keeps the bytes in order.
        if (n >= k_capacity) {
            const std::size_t at = out.size();
            out.resize(at + n);
            auto ec = co_await read_exact(asio::buffer(out.data() + at, n));
            co_return ec;
        }
        if (auto ec = co_await refill()) co_return ec;
    }
}

// Bytes taken before an error are not put back, so after a failure the stream stands in the middle
// of an item.
asio::awaitable<std::error_code> BufferedReader::read_exact(asio::mutable_buffer out) {
    auto* at = static_cast<std::uint8_t*>(out.data());
    std::size_t left = out.size();
    while (left > 0) {
        auto [ec, n] = co_await read_some(asio::buffer(at, left));
        if (is_end(ec) || (!ec && n == 0)) co_return early_eof();
        if (ec) co_return ec;
        at += n;
        left -= n;
    }
    co_return std::error_code{};
}

std::string upgrade_lines(const gateway::ConnectTarget& target, std::string_view method, const nlohmann::json& params) {
    std::string out;
    if (const auto* p2p = std::get_if<gateway::P2pTarget>(&target)) {
        // An empty token makes auth_request produce the account form; a present one is sent as the
        // token.
        std::optional<std::string_view> token;
        if (p2p->token) token = *p2p->token;
        out += compact(gw_net::upgrade::auth_request(1, token));
        out += '\n';
    }
    // The default json object keeps its keys in sorted order, which gives id, method, params
    // whatever the order of assignment.
    nlohmann::json request = nlohmann::json::object();
    request["id"] = 2;
    request["method"] = std::string(method);
    request["params"] = params;
    out += compact(request);
    out += '\n';
    return out;
}

asio::awaitable<std::expected<OpenedStream, LinkRefusal>> upgrade_on(Link link, std::string method,
                                                                    nlohmann::json params) {
    const auto* p2p = std::get_if<gateway::P2pTarget>(&link.target);
    const bool account_form = p2p && !p2p->token;
    {
        const std::string lines = upgrade_lines(link.target, method, params);
        // The span points into `lines`, which therefore has to outlive the write. Both lines go
        // out before any reply is read, so a refused auth shows up later as an error with id 1.
        auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size());
        std::error_code ec = co_await write_all(link.write, span);
        if (!ec) ec = co_await link.write.flush();
        if (ec) co_return std::unexpected(link_failed("connection lost: " + core::io_error_text(ec)));
    }

    std::vector<std::uint8_t> buffer;
    std::size_t scanned = 0;  // the front of `buffer` holds no line feed up to here
    std::size_t start = 0;    // where the next line begins
    for (;;) {
        // Every complete line already buffered, one at a time.
        for (;;) {
            // Resumes where the last search stopped. With "abc" buffered, scanned is 3; after "d",
            // a line feed and "XY" arrive, the line feed is found at 4 and start becomes 5. If
            // that line is skipped, the next search ends with scanned at 7, and removing the 5
            // used bytes leaves "XY" with scanned at 2.
            auto first = buffer.begin() + static_cast<std::ptrdiff_t>(std::max(scanned, start));
            auto newline = std::find(first, buffer.end(), std::uint8_t('\n'));
            if (newline == buffer.end()) {
                scanned = buffer.size();
                break;
            }
            const auto end = static_cast<std::size_t>(newline - buffer.begin());
            // The view points into the buffer, so the line must be judged before the buffer is
            // erased from or resized.
            std::string_view line(reinterpret_cast<const char*>(buffer.data()) + start, end - start);
            LineOutcome outcome = judge_line(line, account_form);
            start = end + 1;
            scanned = start;
            if (auto* refused = std::get_if<LinkRefusal>(&outcome)) co_return std::unexpected(std::move(*refused));
            if (auto* result = std::get_if<nlohmann::json>(&outcome)) {
                // The daemon may send stream data right behind its reply. Those bytes have already
                // left the link, so they would be lost if they were not passed on here.
                std::vector<std::uint8_t> leading(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.end());
                OpenedStream opened;
                opened.read = BufferedReader(std::move(link.read), std::move(leading));
                opened.write = std::move(link.write);
                opened.connection = std::move(link.connection);
                opened.result = std::move(*result);
                co_return opened;
            }
        }
        if (start > 0) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
            scanned -= start;
            start = 0;
        }
        // Checked after complete lines are removed, so only an unfinished line counts. As a read
        // adds up to 8192 bytes, the buffer can reach 1056768 before this refuses it, and a line
        // completed by that last read is still accepted.
        if (buffer.size() > k_reply_limit) co_return std::unexpected(link_failed("the gateway's reply is too long"));
        const std::size_t had = buffer.size();
        buffer.resize(had + k_reply_piece);
        auto [ec, n] = co_await link.read.async_read_some(asio::buffer(buffer.data() + had, k_reply_piece), 0);
        // Cuts the buffer back to what was really received, so no padding is searched as reply
        // text.
        buffer.resize(had + (ec ? 0 : n));
        if (is_end(ec) || (!ec && n == 0)) {
            co_return std::unexpected(link_failed("the gateway closed the connection"));
        }
        if (ec) co_return std::unexpected(link_failed("connection lost: " + core::io_error_text(ec)));
    }
}

namespace {

// A new stream on the connection the machine's actor published, opened within the
// options' limit; nothing (after its debug line) otherwise.
asio::awaitable<std::optional<Link>> shared_link(const gateway::P2pTarget& target, const UpgradeOptions& options) {
    auto connection = gateway::shared_connection(target.endpoint);
    if (!connection) co_return std::nullopt;
    using Opened = std::expected<gw_net::StreamHalves, std::string>;
    // Both helpers take parameters rather than captures, so each coroutine frame holds its own
    // reference to what it uses while waiting.
    auto open = [](std::shared_ptr<gateway::PeerConnection> c) -> asio::awaitable<std::optional<Opened>> {
        co_return co_await c->open_bi();
    };
    auto expire = [](std::shared_ptr<gateway::Clock> clock,
                     gateway::Clock::duration limit) -> asio::awaitable<std::optional<Opened>> {
        // A sleep that was cut short yields nothing, so it does not count as the limit having
        // passed.
        if (auto elapsed = co_await clock->sleep_for(limit); elapsed) co_return Opened(std::unexpected(std::string()));
        co_return std::nullopt;
    };
    std::vector<asio::awaitable<std::optional<Opened>>> branches;
    branches.push_back(open(connection));
    branches.push_back(expire(options.clock, options.timing.shared_stream_open));
    auto done = co_await core::select(std::move(branches));
    // Index 1 is the timer, by the order of the pushes above. Testing it first means the timer's
    // empty error text never reaches the log line below. An empty list means neither branch gave a
    // result.
    if (done.empty() || done.front().index == 1) {
        core::log::debug(k_target, "stream on the shared connection did not open in time");
        co_return std::nullopt;
    }
    auto& opened = done.front().value;
    if (!opened) {
        core::log::debug(k_target, fmt::format("stream on the shared connection failed to open: {}", opened.error()));
        co_return std::nullopt;
    }
    Link link;
    link.read = std::move(opened->read);
    link.write = std::move(opened->write);
    // The link keeps the shared connection open for as long as the stream lives.
    link.connection = std::move(connection);
    // Needed by upgrade_on, which writes the auth line on this stream as well.
    link.target = target;
    co_return link;
}

} // namespace

asio::awaitable<std::expected<OpenedStream, UpgradeRefusal>> upgrade_request(gateway::ConnectTarget target,
                                                                             std::string method, nlohmann::json params,
                                                                             UpgradeOptions options) {
    if (const auto* p2p = std::get_if<gateway::P2pTarget>(&target)) {
        if (auto link = co_await shared_link(*p2p, options)) {
            // The method and params are copied here because the fallback below may need them
            // again.
            auto upgraded = co_await upgrade_on(std::move(*link), method, params);
            if (upgraded) co_return std::move(*upgraded);
            // The daemon itself has answered, so another link is not tried.
            if (!upgraded.error().link_failure) co_return std::unexpected(std::move(upgraded.error().refusal));
            // A call dropped while it read (its caller's limit passed) ends here: no new link.
            if (auto cancelled = co_await core::was_cancelled(); cancelled)
                co_return std::unexpected(std::move(upgraded.error().refusal));
            core::log::debug(k_target, fmt::format("stream on the shared connection failed ({}); dialling one of its own",
                                                   upgraded.error().refusal.message));
        }
    }
    auto dialed = co_await gateway::dial(target, options);
    if (!dialed) co_return std::unexpected(UpgradeRefusal{std::nullopt, std::move(dialed.error())});
    Link link;
    link.read = std::move(dialed->read);
    link.write = std::move(dialed->write);
    link.connection = std::move(dialed->connection);
    // The target reached, rather than the one asked for, decides whether an auth line is sent.
    link.target = std::move(dialed->target);
    auto upgraded = co_await upgrade_on(std::move(link), std::move(method), std::move(params));
    if (!upgraded) co_return std::unexpected(std::move(upgraded.error().refusal));
    co_return std::move(*upgraded);
}

asio::awaitable<std::expected<OpenedStream, std::string>> terminal_request(gateway::ConnectTarget target,
                                                                          std::string method, nlohmann::json params,
                                                                          UpgradeOptions options) {
    auto opened = co_await upgrade_request(std::move(target), std::move(method), std::move(params), std::move(options));
    if (opened) co_return std::move(*opened);
    // This is JSON-RPC's code for an unknown method, meaning a daemon that lacks the terminal
    // requests. A refusal without a code never equals it, so link and dial failures keep their own
    // text.
    if (opened.error().code == -32601) co_return std::unexpected(std::string(k_update_for_terminals));
    co_return std::unexpected(std::move(opened.error().message));
}

// For a size of 80 by 24, kind 1, the bytes are 01, 00 00 00 04, 00 50, 00 18. The write can
// suspend between pieces, so calls on one writer must not overlap or their frames would mix. After
// an error part of a frame may have been sent, and no further frame can follow it on that stream.
asio::awaitable<std::error_code> write_frame(gw_net::BoxedWriter& writer, std::uint8_t kind,
                                             std::span<const std::uint8_t> payload) {
    const std::vector<std::uint8_t> frame = gw_protocol::stream::encode(kind, payload);
    if (auto ec = co_await write_all(writer, frame)) co_return ec;
    co_return co_await writer.flush();
}

} // namespace terminal
