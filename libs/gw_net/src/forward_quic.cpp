// The QUIC route of port links: the machine's cached connection, the dial, and the stream
// set-up with "auth" and "net.connect".
#include "gw_net/forward_quic.hpp"

#include "gw_net/upgrade.hpp"

#include "core/log.hpp"
#include "forward_log_target.hpp"
#include "forward_common.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <span>
#include <vector>

namespace gw_net::forward {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Carries port links over QUIC, with one cached connection per machine and a new stream for each
// link. PoolRoute::open gets the connection from Gateway::connection, which reuses the cached one
// or dials, and then runs Gateway::handshake under a time limit. The handshake sends "auth" and
// "net.connect" together and reads their answers in that order before it hands over the stream. A
// set-up that fails without a refusal is tried once more, with the failed connection passed back
// as stale so that it is replaced.
asio::awaitable<void> sleep_until(Clock::time_point at) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, at);
    co_await timer.async_wait(asio::use_awaitable);
}

// Owns the stream and fits it to the interface that SendHalf calls, viewing the std::byte data as
// the std::uint8_t the stream expects.
class SendSide final : public QuicSendStream {
public:
    explicit SendSide(p2p::SendStream stream) : m_stream(std::move(stream)) {}
    asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::byte> bytes) override {
        auto write = m_stream.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        co_return co_await std::move(write);
    }
    // The stream's own finish returns its result directly; the coroutine only gives it the
    // awaitable form of the interface.
    asio::awaitable<std::expected<void, std::string>> finish() override { co_return m_stream.finish(); }
    void reset(std::uint64_t code) override { m_stream.reset(code); }

private:
    p2p::SendStream m_stream;
};

class RecvSide final : public QuicRecvStream {
public:
    explicit RecvSide(p2p::RecvStream stream) : m_stream(std::move(stream)) {}
    asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<std::byte> buffer) override {
        auto read = m_stream.read({reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()});
        auto got = co_await std::move(read);
        if (!got) co_return std::unexpected(std::move(got).error());
        // The stream marks its end with an empty optional, which becomes the 0 that RecvHalf::read
        // promises.
        co_return got->value_or(0);
    }
    void stop(std::uint64_t code) override { m_stream.stop(code); }

private:
    p2p::RecvStream m_stream;
};

// One read, limited by `deadline` when there is one.
asio::awaitable<std::optional<p2p::ReadResult>> read_until(p2p::RecvStream& recv, std::span<std::uint8_t> into,
                                                           std::optional<Clock::time_point> deadline) {
    // With no deadline the read waits for as long as the caller's own limit allows; in the
    // handshake that is the race in handshake_limited.
    if (!deadline) {
        auto read = recv.read(into);
        co_return co_await std::move(read);
    }
    auto read = recv.read(into);
    auto timer = sleep_until(*deadline);
    auto race = std::move(read) || std::move(timer);
    auto won = co_await std::move(race);
    // An empty result means that the deadline passed, which keeps it apart from a read error
    // inside ReadResult. The deadline is a fixed point in time, so several short reads share it
    // instead of each starting anew.
    if (won.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(won));
}

// The flag tells the caller that this limit ran out, as the returned error alone could also come
// from the dial itself. It is a reference, so the caller's variable must live until the coroutine
// is done.
asio::awaitable<std::expected<p2p::ConnectionHandle, p2p::Error>> dial_limited(
    p2p::EndpointHandle endpoint, p2p::PeerAddress peer, std::chrono::milliseconds limit, bool& timed_out) {
    auto dial = connect_gateway(endpoint, std::move(peer));
    auto timer = sleep_for(limit);
    auto race = std::move(dial) || std::move(timer);
    auto won = co_await std::move(race);
    if (won.index() == 1) {
        timed_out = true;
        co_return std::unexpected(p2p::Error::connection("timed out"));
    }
    co_return std::move(std::get<0>(won));
}

std::chrono::milliseconds setup_limit(const Gateway& gateway, const QuicLinkTiming& timing) {
    return gateway.token() ? timing.setup_with_token : timing.setup_without_token;
}

asio::awaitable<std::expected<Upgraded, SetupError>> handshake_limited(std::shared_ptr<Gateway> gateway,
                                                                       p2p::ConnectionHandle connection,
                                                                       std::uint16_t port,
                                                                       std::shared_ptr<const QuicLinkTiming> timing) {
    // Worked out first because the next line moves both gateway and timing away.
    const auto limit = setup_limit(*gateway, *timing);
    auto steps = Gateway::handshake(std::move(gateway), std::move(connection), port, std::move(timing));
    auto timer = sleep_for(limit);
    auto race = std::move(steps) || std::move(timer);
    auto won = co_await std::move(race);
    if (won.index() == 1) co_return std::unexpected(SetupError{LinkError::of("gateway did not answer in time")});
    co_return std::move(std::get<0>(won));
}

// Log lines, outside the coroutines (GCC 12 cannot build their field lists inside one).
void log_connected(const Gateway& gateway) {
    core::log::info(k_target, "connected to gateway", {{"machine", gateway.name()}});
}

void log_attempt_failed(const Gateway& gateway, const LinkError& error) {
    core::log::debug(k_target, fmt::format("stream to gateway failed: {}", error.full()), {{"machine", gateway.name()}});
}

} // namespace

// Both requests go out in one write, without waiting for the first answer. "auth" has id 1 and
// comes first, and the handshake counts the answers in the same order. Without a token the auth
// request is built from an empty optional.
std::string quic_request_lines(const std::optional<std::string>& token, std::uint16_t port) {
    std::optional<std::string_view> view;
    if (token) view = *token;
    return upgrade::auth_request(1, view).dump() + "\n" + net_connect_line(2, port);
}

// Returns the machine's cached connection or dials a new one. stale names the connection whose
// set-up has just failed and is null on a first attempt. Failures to bind or dial are returned at
// once, with nothing left in the cache.
asio::awaitable<std::expected<p2p::ConnectionHandle, LinkError>> Gateway::connection(
    std::shared_ptr<Gateway> gateway, std::shared_ptr<EndpointPool> pool, p2p::ConnectionHandle stale,
    std::shared_ptr<const QuicLinkTiming> timing) {
    // Held during the dial too, so that links opened at the same time wait here and then share the
    // new connection instead of each dialling.
    auto locked = co_await gateway->conn_lock().lock();
    if (!locked) co_return std::unexpected(LinkError::of("cancelled"));
    // The slot is emptied first and filled again only with a usable connection, so no failing
    // return below leaves an old one behind.
    auto cached = std::exchange(gateway->conn(), nullptr);
    if (cached) {
        auto* peer = dynamic_cast<PeerConnection*>(cached.get());
        // Only the very connection that failed is given up. If two links fail on connection A and
        // the first has already dialled B, the second arrives with A as stale, finds B and uses it
        // instead of closing it under the first.
        const bool same = peer && stale && peer->handle() == stale;
        if (!same && peer && !peer->handle()->close_reason()) {
            gateway->conn() = cached;
            co_return peer->handle();
        }
        // The failed attempt's connection, or one that has closed (closing it again
        // changes nothing).
        cached->close(0, "redial");
        cached.reset();
    }

    const auto& relays = gateway->relays();
    auto bound = co_await pool->endpoint(std::span<const url::Url>(relays));
    if (!bound) co_return std::unexpected(LinkError::of(std::move(bound).error()));
    p2p::EndpointHandle endpoint = *bound;
    p2p::PeerAddress peer{gateway->endpoint_id(), relays};
    bool timed_out = false;
    auto dial = dial_limited(endpoint, std::move(peer), timing->dial, timed_out);
    auto dialled = co_await std::move(dial);
    if (timed_out) {
        // The endpoint's own state chooses the message: when it is online the gateway did not
        // respond, otherwise the way to the relay is the likely trouble.
        co_return std::unexpected(LinkError::of(endpoint->is_online()
                                                    ? "dialling the gateway timed out"
                                                    : "the relay is unreachable or did not admit this device"));
    }
    if (!dialled) {
        co_return std::unexpected(LinkError::context("dialling the gateway", LinkError::of(dialled.error().text())));
    }
    // The machine may have been removed during the dial. Its new connection is closed here instead
    // of being cached for a machine that is gone.
    if (gateway->is_removed()) {
        (*dialled)->close(0, "machine removed");
        co_return std::unexpected(LinkError::of("machine removed"));
    }
    log_connected(*gateway);
    // The cache and the caller share the same handle, which is what lets a later call compare it
    // with stale.
    gateway->conn() = std::make_shared<PeerConnection>(*dialled);
    co_return *dialled;
}

asio::awaitable<std::expected<Upgraded, SetupError>> Gateway::handshake(std::shared_ptr<Gateway> gateway,
                                                                        p2p::ConnectionHandle connection,
                                                                        std::uint16_t port,
                                                                        std::shared_ptr<const QuicLinkTiming> timing) {
    // The two helpers differ in the refused flag, which PoolRoute::open reads: a plain failure may
    // be tried again on a new connection, a refusal is final.
    auto fail = [](std::string text) { return std::unexpected(SetupError{LinkError::of(std::move(text))}); };
    auto refuse = [](std::string text) { return std::unexpected(SetupError{LinkError::of(std::move(text)), true}); };

    auto opening = connection->open_bi();
    auto opened = co_await std::move(opening);
    if (!opened) co_return fail(opened.error().text());
    p2p::SendStream send = std::move(opened->send);
    p2p::RecvStream recv = std::move(opened->recv);

    // Must outlive the write below, which sees these bytes only through a view.
    const std::string lines = quic_request_lines(gateway->token(), port);
    auto write = send.write_all({reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()});
    auto wrote = co_await std::move(write);
    if (!wrote) co_return fail(wrote.error());

    // Counts from the end of the write and covers only the wait for the first answer. After that
    // the total limit in handshake_limited is the only one left.
    std::optional<Clock::time_point> deadline =
        Clock::now() + (gateway->token() ? timing->first_answer_with_token : timing->first_answer_without_token);
    AnswerBuffer answer;
    std::vector<std::uint8_t> chunk(AnswerBuffer::k_read_size);
    int taken = 0;
    for (;;) {
        if (auto line = answer.take_line()) {
            deadline.reset();
            auto parsed = parse_answer_line(*line);
            if (!parsed) co_return std::unexpected(SetupError{parsed.error()});
            // The first line answers "auth" and the second "net.connect". When one read brings
            // both, continue returns to take_line and finds the second without reading again.
            if (++taken == 1) {
                if (!parsed->refused) continue;
                // With a token, any refused "auth" is reported as a rejected token; without one,
                // the gateway's own message and code are passed on.
                if (gateway->token()) co_return refuse("the gateway rejected the pairing token");
                co_return refuse(fmt::format("{} ({})", parsed->message, parsed->code));
            }
            if (parsed->refused) {
                co_return refuse(fmt::format("net.connect {}: {} ({})", port, parsed->message, parsed->code));
            }
            // Both streams move into the result, along with the bytes that followed the second
            // answer, which are already the port's data.
            co_return Upgraded{SendHalf(std::make_unique<SendSide>(std::move(send))),
                               RecvHalf(std::make_unique<RecvSide>(std::move(recv))), answer.take_rest()};
        }
        if (!answer.has_room()) co_return fail("gateway reply too long");
        auto reading = read_until(recv, chunk, deadline);
        auto got = co_await std::move(reading);
        // The result has three layers: no outer value means the deadline passed, an error inside
        // means the read failed, and an empty inner optional means the stream ended. Only after
        // these tests is the byte count there to be read.
        if (!got) co_return fail("no auth reply in time");
        if (!*got) {
            // When the whole connection has closed, the error is not about this port, so it goes
            // out without the net.connect prefix.
            if (connection->close_reason()) co_return fail(got->error());
            co_return fail(fmt::format("net.connect {}: {}", port, got->error()));
        }
        if (!**got) co_return fail(fmt::format("net.connect {}: stream ended before the reply", port));
        answer.append(std::as_bytes(std::span(chunk).first(***got)));
    }
}

// Makes at most two attempts. If a cached connection no longer works, the first handshake on it
// fails, and the second turn passes it as stale and gets a newly dialled one. Failing to get a
// connection at all ends the call without another try.
asio::awaitable<std::expected<Upgraded, LinkError>> PoolRoute::open(std::shared_ptr<Gateway> gateway,
                                                                   std::uint16_t port) {
    p2p::ConnectionHandle stale;
    std::optional<LinkError> kept;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto getting = Gateway::connection(gateway, m_pool, stale, m_timing);
        auto connection = co_await std::move(getting);
        if (!connection) co_return std::unexpected(std::move(connection).error());
        auto setting_up = handshake_limited(gateway, *connection, port, m_timing);
        auto upgraded = co_await std::move(setting_up);
        if (upgraded) co_return std::move(*upgraded);
        log_attempt_failed(*gateway, upgraded.error().error);
        // The daemon's refusal came over a working connection: asking again would only
        // cost the machine's other streams their connection, which stays cached.
        if (upgraded.error().refused) co_return std::unexpected(std::move(upgraded.error().error));
        // Kept for the return after the loop, where the second attempt's error has replaced the
        // first.
        kept = std::move(upgraded.error().error);
        stale = *connection;
    }
    // Reached only after two failed set-ups, so kept holds a value here.
    co_return std::unexpected(std::move(*kept));
}

} // namespace gw_net::forward
