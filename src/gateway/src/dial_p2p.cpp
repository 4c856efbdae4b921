// The peer-to-peer route of the gateway dial: the sign-in gate, this program's endpoint,
// and one deadline over the connect and the first stream.
#include "gateway/dial.hpp"

#include "core/select.hpp"
#include "gw_net/endpoint_pool.hpp"
#include "relay/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace gateway {
namespace {

// Dials a gateway over QUIC, through relays where the target names them. RelayP2pDialer first
// applies the sign-in gate, then obtains an endpoint, then races connect_and_open against expire;
// the first to finish decides the dial. On success the stream becomes the Dialed's two halves, and
// the connection is wrapped as a PeerConnection that can open further streams. Sign-in state,
// endpoint, clock and limit come in through P2pRouteOptions, which program() ties to the relay
// module.
constexpr std::string_view k_sign_in = "Sign in to reach machines over the Kestrafin relay";

// A QUIC connection as the gateway link uses it.
class QuicPeerConnection final : public PeerConnection {
public:
    explicit QuicPeerConnection(p2p::ConnectionHandle connection) : m_connection(std::move(connection)) {}
    bool is_closed() const override { return m_connection->close_reason().has_value(); }
    asio::awaitable<std::expected<gw_net::StreamHalves, std::string>> open_bi() override {
        auto opening = m_connection->open_bi();
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(opened.error().text());
        co_return p2p_halves(std::move(*opened));
    }

private:
    p2p::ConnectionHandle m_connection;
};

// What the connect and the stream give, or the failure text.
struct Reached {
    p2p::ConnectionHandle connection;
    p2p::BiStream stream;
};
using Attempt = std::expected<Reached, std::string>;

// Takes its arguments by value, so the coroutine frame owns them for as long as the race runs.
// Success and failure both return a filled optional, so a refused connect settles the race at once
// instead of waiting for the timer.
asio::awaitable<std::optional<Attempt>> connect_and_open(p2p::EndpointHandle endpoint, p2p::PeerAddress peer) {
    auto connecting = gw_net::connect_gateway(endpoint, std::move(peer));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return Attempt(std::unexpected("p2p connect failed: " + connected.error().text()));
    p2p::ConnectionHandle connection = *connected;
    auto opening = connection->open_bi();
    auto opened = co_await std::move(opening);
    // The new connection goes with its last handle.
    if (!opened) co_return Attempt(std::unexpected("p2p open_bi failed: " + opened.error().text()));
    co_return Attempt(Reached{std::move(connection), std::move(*opened)});
}

asio::awaitable<std::optional<Attempt>> expire(std::shared_ptr<Clock> clock, Clock::duration limit) {
    if (auto elapsed = co_await clock->sleep_for(limit); elapsed) {
        // Whole seconds only, truncated: a limit of 15s reads "15s", one of 1500ms reads "1s".
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        co_return Attempt(std::unexpected(fmt::format("p2p connect timed out after {}s", seconds)));
    }
    // A sleep that ends without having elapsed yields no attempt, so it is not reported as a
    // timeout.
    co_return std::nullopt;
}

class RelayP2pDialer final : public P2pDialer {
public:
    explicit RelayP2pDialer(P2pRouteOptions options) : m_options(std::move(options)) {}

    asio::awaitable<std::expected<Dialed, std::string>> dial_p2p(const P2pTarget& target) override {
        // Copied because the dial goes on using it after suspending, and it ends up in the Dialed
        // as its target.
        P2pTarget to = target;
        const bool built_in = std::any_of(to.relays.begin(), to.relays.end(),
                                          [this](const url::Url& relay) { return m_options.is_built_in(relay); });
        // Sign-in is needed if at least one relay is built in, or if the target has no token. A
        // token with only other relays passes without it; a token with one built-in relay among
        // them does not. Checking first means a refused dial never asks for an endpoint.
        if ((built_in || !to.token) && !m_options.signed_in()) co_return std::unexpected(std::string(k_sign_in));
        // Obtained before the race starts, so the time this takes does not count against the
        // limit.
        auto getting = m_options.endpoint(to.relays);
        auto endpoint = co_await std::move(getting);
        if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
        p2p::PeerAddress peer{to.endpoint, to.relays};

        std::vector<asio::awaitable<std::optional<Attempt>>> branches;
        branches.push_back(connect_and_open(*endpoint, std::move(peer)));
        branches.push_back(expire(m_options.clock, m_options.limit));
        auto done = co_await core::select(std::move(branches));
        // An empty result means that no branch delivered an attempt, so there is no front element
        // to read.
        if (done.empty()) co_return std::unexpected(std::string("p2p connect was cancelled"));
        Attempt& attempt = done.front().value;
        if (!attempt) co_return std::unexpected(std::move(attempt).error());
        auto halves = p2p_halves(std::move(attempt->stream));
        // Filled by position, so the values must follow the order of Dialed's fields. The empty
        // optional is the admin token, which this route does not supply.
        Dialed dialed{std::make_shared<QuicPeerConnection>(std::move(attempt->connection)), std::nullopt, to,
                      std::move(halves.read), std::move(halves.write)};
        co_return std::move(dialed);
    }

private:
    P2pRouteOptions m_options;
};

} // namespace

// Splits one stream into separately owned reader and writer halves. Used for the first stream of a
// dial as well as for those opened later through QuicPeerConnection.
gw_net::StreamHalves p2p_halves(p2p::BiStream stream) {
    auto recv = std::make_shared<p2p::RecvStream>(std::move(stream.recv));
    auto send = std::make_shared<p2p::SendStream>(std::move(stream.send));
    // The result of finishing is dropped, so a failure at that point is not reported to the
    // writer's owner.
    auto finish = [](p2p::SendStream& s) { (void)s.finish(); };
    return gw_net::StreamHalves{
        gw_net::BoxedReader(std::make_unique<gw_net::StreamReader<p2p::RecvStream>>(recv)),
        gw_net::BoxedWriter(std::make_unique<gw_net::StreamWriter<p2p::SendStream, decltype(finish)>>(send, finish))};
}

// Sets the three callbacks only; clock and limit keep the values a default-constructed
// P2pRouteOptions gives them, and the dialer uses both.
P2pRouteOptions P2pRouteOptions::program() {
    P2pRouteOptions options;
    options.endpoint = [](std::vector<url::Url> relays) -> asio::awaitable<std::expected<p2p::EndpointHandle, std::string>> {
        co_return co_await relay::endpoint(relays);
    };
    // Loaded anew on each call, so signing in or out affects the next dial of a dialer that
    // already exists.
    options.signed_in = [] { return relay::SIGNED_IN.load(); };
    options.is_built_in = [](const url::Url& relay) { return relay::is_kestrafin_relay(relay); };
    return options;
}

std::shared_ptr<P2pDialer> relay_p2p_dialer(P2pRouteOptions options) {
    return std::make_shared<RelayP2pDialer>(std::move(options));
}

} // namespace gateway
