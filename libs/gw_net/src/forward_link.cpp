// The port link's record and halves, the daemon's answer line, and the SSH route.
#include "gw_net/forward_link.hpp"

#include "forward_common.hpp"

#include "core/io_error.hpp"
#include "core/json_read.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace gw_net::forward {
namespace {

using namespace asio::experimental::awaitable_operators;
// Opens a byte stream to one port behind a gateway and returns it as a send half, a receive half
// and the bytes that arrived early. Gateway::open races the set-up against removal of the machine,
// and open_inner takes the SSH child when an SSH host is set and the QUIC route otherwise. Over
// SSH one net.connect line goes to the child, and reads fill an AnswerBuffer until
// parse_answer_line can judge a whole line. Both halves give the two transports the same calls and
// the same results, so later code need not know which one carries the data.
constexpr std::string_view k_write_zero = "failed to write whole buffer";

std::string io_text(const std::error_code& ec) { return core::io_error_text(ec); }

// A cancelled wait inside a race: it must not count as finished.
[[noreturn]] void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

// The limit covers one read, not the whole reply: each call starts a fresh timer, so a gateway
// that sends a few bytes at a time keeps restarting it. The total is bounded by the race in
// open_ssh. Index 1 means the timer finished first and the read was cancelled.
asio::awaitable<std::expected<std::size_t, std::string>> read_limited(RecvHalf& recv, std::span<std::byte> buffer,
                                                                      std::chrono::milliseconds limit) {
    auto read = recv.read(buffer);
    auto timer = sleep_for(limit);
    auto race = std::move(read) || std::move(timer);
    auto won = co_await std::move(race);
    if (won.index() == 1) co_return std::unexpected(std::string("no reply from the gateway in time"));
    co_return std::move(std::get<0>(won));
}

asio::awaitable<std::expected<Upgraded, LinkError>> ssh_steps(std::shared_ptr<Gateway> gateway, std::uint16_t port,
                                                              std::shared_ptr<const LinkTiming> timing) {
    // Dereferenced without a check: open_inner comes this way only when the gateway has an SSH
    // host.
    const ssh::SshHost& host = *gateway->ssh();
    auto executor = co_await asio::this_coro::executor;
    auto spawned = ChildPipe::spawn(host.command_with_remote(host.pipe_command()), executor);
    if (!spawned) co_return std::unexpected(LinkError::of(spawned.error().text()));
    SendHalf send(std::move(spawned->first));
    RecvHalf recv(std::move(spawned->second));

    // Kept in a named local because write_all gets only a view of these bytes and may suspend
    // before they are all written.
    const std::string request = net_connect_line(1, port);
    auto wrote = co_await send.write_all(std::as_bytes(std::span(request)));
    if (!wrote) co_return std::unexpected(LinkError::of(wrote.error()));

    AnswerBuffer answer;
    std::vector<std::byte> chunk(AnswerBuffer::k_read_size);
    for (;;) {
        // The buffer is searched before each read, so a line that is already complete is used
        // without waiting for more input.
        if (auto line = answer.take_line()) {
            auto parsed = parse_answer_line(*line);
            if (!parsed) co_return std::unexpected(parsed.error());
            if (parsed->refused) {
                co_return std::unexpected(LinkError::of(
                    fmt::format("net.connect {}: {} ({})", port, parsed->message, parsed->code)));
            }
            // Bytes read after the newline already belong to the forwarded stream. If a 100-byte
            // read holds a 40-byte answer, the other 60 bytes travel on in the result; dropping
            // them would lose the start of what the port sent.
            co_return Upgraded{std::move(send), std::move(recv), answer.take_rest()};
        }
        // Reached only when no complete line is buffered, so a lack of room here means that the
        // answer line itself is too long.
        if (!answer.has_room()) co_return std::unexpected(LinkError::of("gateway reply too long"));
        auto n = co_await read_limited(recv, chunk, timing->ssh_read);
        if (!n) co_return std::unexpected(LinkError::of(n.error()));
        // RecvHalf::read reports the end of the stream as 0 bytes. Without this test the loop
        // would go on reading a finished stream.
        if (*n == 0) co_return std::unexpected(LinkError::of(fmt::format("net.connect {}: stream ended before the reply", port)));
        answer.append(std::span(chunk).first(*n));
    }
}

// A coroutine although it has nothing to wait for, so that open_inner can await it like the other
// routes. It is the answer when no QuicRoute was given.
asio::awaitable<std::expected<Upgraded, LinkError>> no_quic_route() {
    co_return std::unexpected(LinkError::of("peer-to-peer streams are not in this build"));
}

} // namespace

// Flattens the chain: the cause's own text comes first, then the causes it had already gathered.
// The order therefore runs from the outermost step to the innermost reason.
LinkError LinkError::context(std::string text, const LinkError& cause) {
    LinkError out{std::move(text), {cause.text}};
    out.causes.insert(out.causes.end(), cause.causes.begin(), cause.causes.end());
    return out;
}

// A text "dialling the gateway" with the single cause "timed out" gives "dialling the gateway:
// timed out".
std::string LinkError::full() const {
    std::string out = text;
    for (const auto& cause : causes) out += ": " + cause;
    return out;
}

// Halves

asio::awaitable<std::expected<void, std::string>> SendHalf::write_all(std::span<const std::byte> bytes) {
    if (auto* quic = std::get_if<std::unique_ptr<QuicSendStream>>(&m_half)) co_return co_await (*quic)->write_all(bytes);
    auto& pipe = std::get<ChildStdin>(m_half);
    // The pipe may accept only part of the data. With 10 bytes to send and 4 accepted, the next
    // turn sends the remaining 6. An empty span skips the loop and succeeds.
    while (!bytes.empty()) {
        // Asked before every write: inside a select's branch a cancellation that came
        // between two writes does not throw.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(std::string("cancelled"));
        auto [ec, n] = co_await pipe.async_write_some(asio::buffer(bytes.data(), bytes.size()), k_tuple);
        if (ec) co_return std::unexpected(io_text(ec));
        // A write of nothing without an error would leave the span unchanged and make this loop
        // spin, so it ends the call as a failure.
        if (n == 0) co_return std::unexpected(std::string(k_write_zero));
        bytes = bytes.subspan(n);
    }
    co_return std::expected<void, std::string>{};
}

// Only a QUIC stream has something to finish here. For the pipe the call does nothing and reports
// success, so callers can use it on either transport.
asio::awaitable<std::expected<void, std::string>> SendHalf::finish() {
    if (auto* quic = std::get_if<std::unique_ptr<QuicSendStream>>(&m_half)) co_return co_await (*quic)->finish();
    co_return std::expected<void, std::string>{};
}

// The code reaches a QUIC stream only; on the pipe the call has no effect.
void SendHalf::reset(std::uint64_t code) {
    if (auto* quic = std::get_if<std::unique_ptr<QuicSendStream>>(&m_half)) (*quic)->reset(code);
}

// Gives the number of bytes read, with 0 meaning the end of the stream on both transports. It may
// return fewer bytes than the buffer holds, so callers loop.
asio::awaitable<std::expected<std::size_t, std::string>> RecvHalf::read(std::span<std::byte> buffer) {
    if (auto* quic = std::get_if<std::unique_ptr<QuicRecvStream>>(&m_half)) co_return co_await (*quic)->read(buffer);
    auto& pipe = std::get<ChildPipe>(m_half);
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()), k_tuple);
    // Asio reports the end of input as an error code. It is turned into 0 here so that only real
    // failures arrive as error text.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(io_text(ec));
    co_return n;
}

void RecvHalf::stop(std::uint64_t code) {
    if (auto* quic = std::get_if<std::unique_ptr<QuicRecvStream>>(&m_half)) (*quic)->stop(code);
}

// The answer line

std::string net_connect_line(std::uint64_t id, std::uint16_t port) {
    // Doubled braces print as single ones. The closing newline is part of the request, as the
    // protocol puts one JSON object on each line.
    return fmt::format("{{\"id\":{},\"method\":\"net.connect\",\"params\":{{\"port\":{}}}}}\n", id, port);
}

// Returns the first line with its newline and leaves what follows in the buffer: from "ab\ncd" it
// takes "ab\n" and keeps "cd". Without a newline the buffer stays as it was, so the next append
// continues the same line.
std::optional<std::string> AnswerBuffer::take_line() {
    auto newline = std::find(m_bytes.begin(), m_bytes.end(), std::byte{'\n'});
    if (newline == m_bytes.end()) return std::nullopt;
    std::string line(reinterpret_cast<const char*>(m_bytes.data()),
                     static_cast<std::size_t>(newline - m_bytes.begin()) + 1);
    m_bytes.erase(m_bytes.begin(), newline + 1);
    return line;
}

void AnswerBuffer::append(std::span<const std::byte> bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }

// The presence of an "error" key alone decides a refusal. Other valid JSON counts as acceptance,
// and an "error" that is not an object still refuses, with code and message left at their
// defaults. Text that is not JSON is an error of the link, not a refusal.
std::expected<Answer, LinkError> parse_answer_line(std::string_view line) {
    auto value = core::json::parse(line);
    if (!value) return std::unexpected(LinkError::of("gateway sent a malformed reply"));
    Answer answer;
    if (!value->is_object() || !value->contains("error")) return answer;
    answer.refused = true;
    const auto& error = (*value)["error"];
    if (error.is_object()) {
        if (auto code = error.find("code"); code != error.end()) {
            if (code->is_number_integer()) {
                // An unsigned value beyond the signed range is no signed 64-bit code.
                if (code->is_number_unsigned()) {
                    auto u = code->get<std::uint64_t>();
                    // 9223372036854775807 still fits and is kept; 9223372036854775808 would turn
                    // negative in the conversion, so the code stays at its default.
                    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        answer.code = static_cast<std::int64_t>(u);
                } else {
                    answer.code = code->get<std::int64_t>();
                }
            }
        }
        if (auto message = error.find("message"); message != error.end() && message->is_string())
            answer.message = message->get<std::string>();
    }
    return answer;
}

// Gateway

Gateway::Gateway(std::string name, std::string pairing, std::vector<url::Url> relays, gw_protocol::EndpointKey endpoint_id,
                 std::optional<std::string> token, std::optional<ssh::SshHost> ssh)
    : m_name(std::move(name)), m_pairing(std::move(pairing)), m_relays(std::move(relays)), m_endpoint_id(endpoint_id),
      m_token(std::move(token)), m_ssh(std::move(ssh)), m_removed(core::watch(false).first) {}

void Gateway::set_removed() {
    // The flag only goes from false to true, and repeated calls send nothing further to the
    // subscribers.
    if (!m_removed.get()) m_removed.send(true);
}

bool Gateway::is_removed() const { return m_removed.get(); }

// Finishes normally only once the machine is removed. The value is read before the first wait, so
// a removal that came before the subscription is noticed at once. The caller must keep the gateway
// alive meanwhile, as this member coroutine holds only a plain pointer to it.
asio::awaitable<void> Gateway::gone() const {
    auto removed = m_removed.subscribe();
    while (!removed.get_and_mark_seen()) {
        auto changed = co_await removed.changed();
        // Returning normally here would win the race in open and report a removal that never
        // happened.
        if (!changed) throw_cancelled();
    }
}

asio::awaitable<std::expected<Upgraded, LinkError>> Gateway::open(std::shared_ptr<Gateway> gateway,
                                                                  std::shared_ptr<QuicRoute> quic, std::uint16_t port,
                                                                  std::shared_ptr<const LinkTiming> timing) {
    // Removed already: a started open would be dropped at once anyway.
    if (gateway->is_removed()) co_return std::unexpected(LinkError::of("machine removed"));
    // The gateway is copied, not moved: the next line still needs it, and this frame's pointer
    // keeps the object alive for gone() until the race is over.
    auto inner = open_inner(gateway, std::move(quic), port, std::move(timing));
    auto gone = gateway->gone();
    auto race = std::move(inner) || std::move(gone);
    auto won = co_await std::move(race);
    if (won.index() == 1) co_return std::unexpected(LinkError::of("machine removed"));
    co_return std::move(std::get<0>(won));
}

asio::awaitable<std::expected<Upgraded, LinkError>> Gateway::open_inner(std::shared_ptr<Gateway> gateway,
                                                                        std::shared_ptr<QuicRoute> quic,
                                                                        std::uint16_t port,
                                                                        std::shared_ptr<const LinkTiming> timing) {
    // Calls are named before they are awaited: GCC 12 destroys twice the argument
    // temporaries of a call that shares a full-expression with co_await.
    if (gateway->ssh()) {
        // A configured SSH host takes precedence, even when a QUIC route was passed as well.
        auto ssh = open_ssh(std::move(gateway), port, std::move(timing));
        co_return co_await std::move(ssh);
    }
    if (!quic) co_return co_await no_quic_route();
    auto stream = quic->open(std::move(gateway), port);
    co_return co_await std::move(stream);
}

// Puts one limit on the whole of ssh_steps: spawning, writing and all the reads together. The
// limit on single reads inside can end the attempt sooner.
asio::awaitable<std::expected<Upgraded, LinkError>> Gateway::open_ssh(std::shared_ptr<Gateway> gateway,
                                                                      std::uint16_t port,
                                                                      std::shared_ptr<const LinkTiming> timing) {
    // Passed by copy because timing is read again on the next line.
    auto steps = ssh_steps(gateway, port, timing);
    auto limit = sleep_for(timing->ssh_open);
    auto race = std::move(steps) || std::move(limit);
    auto won = co_await std::move(race);
    if (won.index() == 1) co_return std::unexpected(LinkError::of("the gateway did not answer in time"));
    co_return std::move(std::get<0>(won));
}

} // namespace gw_net::forward
