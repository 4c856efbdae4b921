// A relay connection. `run` is the link's one long coroutine: each attempt connects,
// upgrades and gets admitted under one deadline, then serves until something breaks;
// between attempts it waits out the back-off. A restart (network change) cancels
// whatever the coroutine waits for and starts the next attempt at once.
#include "relay_link.hpp"

#include "p2p/relay_protocol.hpp"
#include "relay_stream.hpp"

#include <gw_protocol/stream.hpp>

#include <core/log.hpp>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <variant>

namespace p2p::detail {
namespace {

namespace rp = relay_protocol;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Carries datagrams to and from one relay over a single TCP or TLS stream that is rebuilt after
// each failure. Other threads share a few atomics, two notifiers and the state under `m_mutex`
// with it: `send` appends finished frames to `m_out`, and the writer takes them out in batches.
// `run` calls `attempt`, which shakes hands and then runs the read, write and ping loops side by
// side on the strand until the first of them ends. Every return from `attempt` is a failure; `run`
// alone withdraws admission, records the error and picks the next wait. `want` has to come first,
// since `restart` does nothing before it.
constexpr std::string_view k_log = "p2p";
constexpr auto k_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The wait's error code is dropped, so a sleep that was cut short looks like a finished one.
// Callers that race it with `||` tell the two apart by which side won.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(k_tuple);
}

// Appends one frame whose payload is `first` then `second`.
void append_frame(std::vector<std::uint8_t>& out, rp::FrameKind kind, std::span<const std::uint8_t> first,
                  std::span<const std::uint8_t> second = {}) {
    std::array<std::uint8_t, rp::k_header_size> head{};
    // The length in the header counts the payload alone, both spans together. Taking two spans
    // lets `send` put an id before a datagram without joining them in a temporary vector.
    gw_protocol::stream::write_header(head, static_cast<std::uint8_t>(kind),
                                      static_cast<std::uint32_t>(first.size() + second.size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
}

// Whole seconds are shortened, anything else stays exact: 10000 ms gives "10 s", 1500 ms gives
// "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

} // namespace

// Lives in the frame of one `attempt`, so no buffered byte survives into the next connection.
// `stream` stays empty until TCP has connected. The loops share it without a lock because they all
// run on the link's strand.
struct RelayLink::Session {
    std::optional<RelayStream> stream;
    rp::FrameBuffer frames;
    Clock::time_point last_rx = Clock::now();
};

// The initialisers read earlier members (`m_text` needs `m_url`, `m_strand` needs `m_context`), so
// the order of the fields in the class matters.
RelayLink::RelayLink(std::shared_ptr<const LinkContext> context, url::Url url)
    : m_context(std::move(context)),
      m_url(std::make_shared<const url::Url>(std::move(url))),
      m_text(rp::relay_text(*m_url)),
      m_strand(asio::make_strand(m_context->executor)) {}

// The exchange lets one caller through even when several threads call at once. The link must be
// owned by a `shared_ptr`; the coroutine holds its own reference, so the link outlives its last
// outside owner until `run` returns.
void RelayLink::want() {
    if (m_closed.load() || m_wanted.exchange(true)) return;
    auto self = shared_from_this();
    auto task = [self]() -> asio::awaitable<void> { co_await self->run(); };
    // Connection failures travel as `Error` values inside `run`, so only an exception gets here.
    // `m_wanted` stays set, and a later `want` will not start a second coroutine.
    asio::co_spawn(m_strand, std::move(task), [](std::exception_ptr e) {
        if (e) core::log::error(k_log, "relay connection task ended unexpectedly");
    });
}

void RelayLink::restart() {
    if (m_wanted.load() && !m_closed.load()) m_restart.notify_one();
}

// `m_closed` is set before the notifications so that whichever wait wakes up, in `run` or in the
// writer, already sees it and ends instead of reconnecting.
void RelayLink::close() {
    if (m_closed.exchange(true)) return;
    m_restart.notify_one();
    m_writer_wake.notify_one();
}

// Returns a copy taken under the lock, since `run` may replace the error at the same time.
std::optional<Error> RelayLink::failure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

bool RelayLink::send(const gw_protocol::EndpointKey& to, std::span<const std::uint8_t> payload) {
    const std::size_t size = rp::k_header_size + rp::k_id_size + payload.size();
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting) return false;
        // Bytes being written count as well as bytes waiting. With a limit of 1000, 600 waiting
        // and 300 in flight, a frame of 100 still fits and one of 101 is dropped.
        if (m_out.size() + m_in_flight + size > m_context->send_buffer) {
            ++m_dropped;
            return false;
        }
        // Only the frame that ends an empty queue needs to wake the writer. If others wait
        // already, their first one sent the notification, and a writer busy with a batch looks at
        // `m_out` again before it sleeps.
        wake = m_out.empty();
        append_frame(m_out, rp::FrameKind::send, to, payload);
    }
    if (wake) m_writer_wake.notify_one();
    return true;
}

bool RelayLink::queue_control(rp::FrameKind kind, std::span<const std::uint8_t> payload) {
    const bool pong = kind == rp::FrameKind::pong;
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting) return false;
        // Control frames count against the same buffer as datagrams, and one pong waiting
        // is enough: a relay that pings and never reads grows nothing here.
        if ((pong && m_pong_waiting) ||
            m_out.size() + m_in_flight + rp::k_header_size + payload.size() > m_context->send_buffer) {
            return false;
        }
        if (pong) m_pong_waiting = true;
        wake = m_out.empty();
        append_frame(m_out, kind, payload);
    }
    if (wake) m_writer_wake.notify_one();
    return true;
}

// Both directions start from an empty queue, so frames meant for a lost session are never sent on
// the next one. A link closed during the handshake is not admitted at all. The old failure is
// cleared only on admission, which is what `failure` promises.
void RelayLink::set_admitted(bool admitted) {
    if (admitted && m_closed.load()) return;
    {
        std::lock_guard lock(m_mutex);
        m_accepting = admitted;
        m_out.clear();
        m_in_flight = 0;
        m_pong_waiting = false;
        if (admitted) m_failure.reset();
    }
    m_admitted.store(admitted, std::memory_order_release);
    // Called after the lock is released, so the callback may itself call `send` or `failure`
    // without deadlocking on `m_mutex`. Both flags are already up to date by then.
    if (m_context->on_admission) m_context->on_admission(*this, admitted);
}

asio::awaitable<void> RelayLink::run() {
    const auto& timing = m_context->timing;
    auto backoff = timing.backoff_initial;
    while (!m_closed.load()) {
        bool was_admitted = false;
        auto attempt_task = [this, &was_admitted]() -> asio::awaitable<std::expected<void, Error>> {
            auto result = co_await attempt();
            was_admitted = m_admitted.load();
            co_return result;
        };
        // The first side to finish cancels the other, and the group waits for that one to wind
        // down too, so `was_admitted` and the session are no longer in use afterwards. An
        // `expected` holding an error is a normal finish and ends the group like any other result.
        auto outcome = co_await (attempt_task() || m_restart.notified());
        // `attempt` never withdraws its own admission. Doing it here covers a broken session and
        // one cut off by a restart alike.
        if (m_admitted.load()) {
            was_admitted = true;
            set_admitted(false);
        }
        // `close` fires the same notifier as `restart`, so this test must come before the restart
        // branch.
        if (m_closed.load()) break;
        if (outcome.index() == 1) {
            core::log::debug(k_log, "relay connection replaced", {{"relay", m_text}});
            backoff = timing.backoff_initial;
            continue;
        }
        // Reading the error without a check relies on `attempt` never returning success; a loop
        // that ended with a value would break this line.
        Error error = std::get<0>(outcome).error();
        {
            // Stored before the callback below, so a listener that asks `failure` sees this error
            // and not an older one.
            std::lock_guard lock(m_mutex);
            m_failure = error;
        }
        // Whoever waits for a route through this relay learns that it failed.
        if (m_context->on_admission) m_context->on_admission(*this, false);
        if (was_admitted) {
            core::log::info(k_log, "relay connection lost", {{"relay", m_text}, {"err", error.text()}});
            backoff = timing.backoff_initial;
        } else if (error.kind() == Error::Kind::not_admitted) {
            core::log::warn(k_log, "relay did not admit this device", {{"relay", m_text}, {"err", error.text()}});
        } else {
            core::log::debug(k_log, "relay connection failed", {{"relay", m_text}, {"err", error.text()}});
        }

        auto waited = co_await (sleep_for(backoff) || m_restart.notified());
        if (m_closed.load()) break;
        if (waited.index() == 1) {
            backoff = timing.backoff_initial;
        } else {
            // Doubles up to the limit: starting at 500 ms with a maximum of 3 s, the waits are
            // 500, 1000, 2000, 3000, 3000 ms. A restart or a session that had been admitted goes
            // back to the start.
            backoff = std::min(backoff * 2, timing.backoff_max);
        }
    }
}

// Runs the handshake against the deadline, then serves. The handshake lambda refers to `session`
// by reference, which holds because this frame waits for it to finish even when it is cancelled.
asio::awaitable<std::expected<void, Error>> RelayLink::attempt() {
    Session session;
    auto handshake = [this, &session]() -> asio::awaitable<std::expected<void, Error>> {
        auto executor = co_await asio::this_coro::executor;
        std::string host = m_url->host().value_or("");
        const bool ipv6 = m_url->host_kind() == url::HostKind::ipv6;
        // The URL keeps the brackets of an IPv6 host, but the resolver and the certificate check
        // want the bare address: `[::1]` becomes `::1`.
        if (ipv6 && host.size() >= 2) host = host.substr(1, host.size() - 2);
        const auto port = std::to_string(m_url->port_or_known_default().value_or(0));

        asio::ip::tcp::resolver resolver(executor);
        auto [rec, results] = co_await resolver.async_resolve(host, port, k_tuple);
        if (rec) co_return std::unexpected(Error::unreachable(m_text, rec.message()));
        asio::ip::tcp::socket socket(executor);
        auto [cec, connected] = co_await asio::async_connect(socket, results, k_tuple);
        (void)connected;
        if (cec) co_return std::unexpected(Error::unreachable(m_text, cec.message()));
        std::error_code ignored;
        // Small frames such as pings should leave at once instead of waiting to be merged with
        // later data. The connection works without the option, so a failure to set it is ignored.
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);

        if (m_url->scheme() == "https") {
            session.stream.emplace(std::move(socket), *m_context->tls);
            auto& tls = session.stream->tls();
            SSL* ssl = tls.native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            // Everything the certificate is checked against must be in place before the handshake,
            // where the check happens. Server name indication is defined for DNS names only, so an
            // IP host skips it and is matched against the certificate's IP entries.
            if (m_url->host_kind() == url::HostKind::domain) {
                SSL_set_tlsext_host_name(ssl, host.c_str());
                // A wildcard has to stand for a whole label: `*.example` can match, `f*.example`
                // cannot.
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
            } else {
                X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
            }
            tls.set_verify_mode(asio::ssl::verify_peer);
            auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, k_tuple);
            if (hec) co_return std::unexpected(Error::unreachable(m_text, "TLS: " + hec.message()));
        } else {
            session.stream.emplace(std::move(socket));
        }

        const std::string request = rp::upgrade_request(*m_url);
        auto [wec, written] = co_await session.stream->write(asio::buffer(request));
        (void)written;
        if (wec) co_return std::unexpected(Error::unreachable(m_text, wec.message()));

        std::vector<std::uint8_t> head(rp::k_max_head);
        std::size_t have = 0;
        std::optional<std::size_t> end;
        // The end is looked for before each read, and a full buffer without one is an error, which
        // bounds what a relay can make this side hold.
        while (!(end = rp::head_end({head.data(), have}))) {
            if (have == head.size()) co_return std::unexpected(Error::unreachable(m_text, "its answer head is too long"));
            auto [ec, n] = co_await session.stream->read_some(asio::buffer(head.data() + have, head.size() - have));
            if (ec || n == 0) {
                co_return std::unexpected(
                    Error::unreachable(m_text, ec ? ec.message() : std::string("it closed the connection")));
            }
            have += n;
        }
        auto parsed = rp::parse_head({reinterpret_cast<const char*>(head.data()), *end});
        if (!parsed) co_return std::unexpected(Error::unreachable(m_text, "it sent " + parsed.error()));
        const std::string& status = parsed->start_line;
        // Tested ahead of the general status check because a 426 answer names the protocol the
        // relay does speak in its `Upgrade` header, which makes a more useful message.
        if (status.starts_with("HTTP/1.1 426") || status.starts_with("HTTP/1.0 426")) {
            co_return std::unexpected(Error::unreachable(
                m_text, fmt::format("it speaks {}, not {}", parsed->header("Upgrade").value_or("another protocol"),
                                    rp::k_upgrade_token)));
        }
        if (!status.starts_with("HTTP/1.1 101")) {
            // Keeps the text from the first space on, so "HTTP/1.1 404 Not Found" reads "it
            // answered HTTP 404 Not Found". Without a space `find` gives `npos`; the minimum turns
            // that into an empty tail where `substr` would throw.
            auto code = status.substr(std::min(status.find(' '), status.size()));
            co_return std::unexpected(Error::unreachable(m_text, fmt::format("it answered HTTP{}", code)));
        }
        auto upgrade = parsed->header("Upgrade");
        if (!upgrade || *upgrade != rp::k_upgrade_token) {
            co_return std::unexpected(Error::unreachable(m_text, "it upgraded to another protocol"));
        }
        // One read may bring frames along with the head. If 150 bytes came and the head took 120,
        // the other 30 are the start of the frame stream and would be lost here.
        session.frames.append({head.data() + *end, have - *end});

        // Challenge, auth, then admitted or denied. A frame of a kind this version does not
        // know is skipped here as everywhere: a later version may send one first.
        auto next = [this, &session]() -> asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> {
            for (;;) {
                auto frame = session.frames.next();
                if (!frame) co_return std::unexpected(Error::unreachable(m_text, frame.error()));
                if (*frame && !rp::known_kind((*frame)->kind)) continue;
                if (*frame) {
                    // Copied out because the frame's payload points into the buffer, which the
                    // next read may shift. The kind goes first, so the result is never empty and
                    // callers may look at byte 0.
                    std::vector<std::uint8_t> out;
                    out.push_back(static_cast<std::uint8_t>((*frame)->kind));
                    out.insert(out.end(), (*frame)->payload.begin(), (*frame)->payload.end());
                    co_return out;
                }
                auto room = session.frames.prepare();
                auto [ec, n] = co_await session.stream->read_some(asio::buffer(room.data(), room.size()));
                if (ec || n == 0) {
                    co_return std::unexpected(
                        Error::unreachable(m_text, ec ? ec.message() : std::string("it closed the connection")));
                }
                session.frames.commit(n);
            }
        };
        auto challenge = co_await next();
        if (!challenge) co_return std::unexpected(challenge.error());
        if ((*challenge)[0] == static_cast<std::uint8_t>(rp::FrameKind::denied)) {
            co_return std::unexpected(Error::not_admitted(
                m_text, std::string(reinterpret_cast<const char*>(challenge->data() + 1), challenge->size() - 1)));
        }
        // The exact size is required, not a minimum: the fixed-size span built next has no check
        // of its own.
        if ((*challenge)[0] != static_cast<std::uint8_t>(rp::FrameKind::challenge) ||
            challenge->size() != 1 + rp::k_challenge_size) {
            co_return std::unexpected(Error::unreachable(m_text, "it sent no challenge"));
        }
        // The signature covers the challenge and the relay's host and port, so it does not fit
        // another challenge or a relay of another name.
        auto message = rp::auth_message(std::span<const std::uint8_t, rp::k_challenge_size>(challenge->data() + 1,
                                                                                             rp::k_challenge_size),
                                        rp::relay_name(*m_url));
        auto signature = m_context->key.sign(message);
        auto auth = rp::encode_auth(m_context->key.public_key(), signature);
        auto [aec, an] = co_await session.stream->write(asio::buffer(auth));
        (void)an;
        if (aec) co_return std::unexpected(Error::unreachable(m_text, aec.message()));
        for (;;) {
            auto answer = co_await next();
            if (!answer) co_return std::unexpected(answer.error());
            auto kind = static_cast<rp::FrameKind>((*answer)[0]);
            // Frames that arrived right behind the admission stay in `session.frames`, and
            // `read_loop` takes them before its first read.
            if (kind == rp::FrameKind::admitted) co_return std::expected<void, Error>{};
            if (kind == rp::FrameKind::denied) {
                co_return std::unexpected(Error::not_admitted(
                    m_text, std::string(reinterpret_cast<const char*>(answer->data() + 1), answer->size() - 1)));
            }
            // Anything else before the verdict is skipped.
        }
    };

    auto timeout = m_context->timing.connect_timeout;
    // One deadline spans name lookup, connect, TLS, upgrade and admission, so a relay cannot
    // stretch it by being slow in each step.
    auto shaken = co_await (handshake() || sleep_for(timeout));
    if (shaken.index() == 1) {
        co_return std::unexpected(Error::unreachable(m_text, fmt::format("no admission within {}", seconds_text(timeout))));
    }
    if (!std::get<0>(shaken)) co_return std::unexpected(std::get<0>(shaken).error());

    // Frames left over from the handshake are delivered with this time as their arrival, since
    // handshake reads do not update it.
    session.last_rx = Clock::now();
    // Comes before the loops start, so frames queued from the admission callback are in `m_out`
    // when the writer first looks. If the link was closed meanwhile, this does nothing and the
    // writer ends the session.
    set_admitted(true);
    core::log::info(k_log, "relay admitted this device", {{"relay", m_text}});
    // The loop that ends first decides the error; the other two are cancelled and finished before
    // `session` goes away.
    auto served = co_await (read_loop(session) || write_loop(session) || ping_loop(session));
    co_return std::visit([](auto& r) { return r; }, served);
}

// Takes out every complete frame before reading again, because `prepare` may move the bytes that a
// frame's payload points to.
asio::awaitable<std::expected<void, Error>> RelayLink::read_loop(Session& session) {
    for (;;) {
        for (;;) {
            auto frame = session.frames.next();
            if (!frame) co_return std::unexpected(Error::unreachable(m_text, frame.error()));
            if (!*frame) break;
            const auto& f = **frame;
            switch (f.kind) {
            case rp::FrameKind::receive:
                // A frame too short for a sender id is skipped without ending the session. One of
                // exactly that size is an empty datagram and is passed on.
                if (f.payload.size() >= rp::k_id_size) {
                    gw_protocol::EndpointKey source;
                    std::memcpy(source.data(), f.payload.data(), rp::k_id_size);
                    m_context->on_datagram(*this, source, f.payload.subspan(rp::k_id_size), session.last_rx);
                }
                break;
            // The pong echoes the ping's bytes, cut to `k_ping_size` so that the relay cannot
            // choose a larger answer.
            case rp::FrameKind::ping:
                (void)queue_control(rp::FrameKind::pong, f.payload.first(std::min(f.payload.size(), rp::k_ping_size)));
                break;
            // Admission can be taken back in mid-session. `run` then treats it as a lost
            // connection and tries again after the initial back-off.
            case rp::FrameKind::denied:
                co_return std::unexpected(
                    Error::not_admitted(m_text, std::string(reinterpret_cast<const char*>(f.payload.data()), f.payload.size())));
            // Pongs land here as well: their arrival has already moved `last_rx`, which is all
            // that `ping_loop` looks at.
            default:
                break;
            }
        }
        auto room = session.frames.prepare();
        auto [ec, n] = co_await session.stream->read_some(asio::buffer(room.data(), room.size()));
        if (ec || n == 0) {
            co_return std::unexpected(Error::unreachable(m_text, ec ? ec.message() : std::string("it closed the connection")));
        }
        session.frames.commit(n);
        // Any bytes count as a sign of life, even part of a frame.
        session.last_rx = Clock::now();
    }
}

// Sends everything queued so far with one write, then looks again; it sleeps only after finding
// the queue empty.
asio::awaitable<std::expected<void, Error>> RelayLink::write_loop(Session& session) {
    std::vector<std::uint8_t> batch;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            // `batch` is empty at this point, so the swap leaves `m_out` empty while the two
            // vectors keep trading their allocated memory. The previous batch stops counting
            // against the send buffer only here, and a new pong may be queued again.
            batch.swap(m_out);
            m_in_flight = batch.size();
            m_pong_waiting = false;
        }
        if (batch.empty()) {
            if (m_closed.load()) co_return std::unexpected(Error::closed());
            auto woken = co_await m_writer_wake.notified();
            if (!woken) co_return std::unexpected(Error::closed());
            // Goes back to the swap instead of trusting the wake-up, so a notification whose frame
            // was already sent costs one extra round and nothing else.
            continue;
        }
        auto [ec, n] = co_await session.stream->write(asio::buffer(batch));
        (void)n;
        batch.clear();
        if (ec) co_return std::unexpected(Error::unreachable(m_text, ec.message()));
    }
}

// With an interval of 15 s and a time-out of 5 s, a ping goes out at 15 s and is judged at 20 s;
// the next follows at 35 s. A relay that falls silent just after 15 s passes the first check and
// is given up at 40 s.
asio::awaitable<std::expected<void, Error>> RelayLink::ping_loop(Session& session) {
    const auto& timing = m_context->timing;
    std::uint64_t counter = 0;
    for (;;) {
        co_await sleep_for(timing.ping_interval);
        auto sent_at = Clock::now();
        std::array<std::uint8_t, rp::k_ping_size> nonce{};
        ++counter;
        // Makes each ping's payload differ. `k_ping_size` must hold at least the eight bytes of
        // the counter.
        std::memcpy(nonce.data(), &counter, sizeof counter);
        // A ping that does not fit is not sent; the relay then has until the pong time-out
        // to show it is alive by anything else it sends.
        (void)queue_control(rp::FrameKind::ping, nonce);
        co_await sleep_for(timing.pong_timeout);
        if (session.last_rx < sent_at) co_return std::unexpected(Error::unreachable(m_text, "it stopped answering pings"));
    }
}

} // namespace p2p::detail
