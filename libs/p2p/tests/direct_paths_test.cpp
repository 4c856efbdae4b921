// Finding direct paths, with the socket and the relay replaced by a recorder: only an
// answer signed by the pinned peer, to a probe this endpoint sent, from the address it
// went to, makes a path count; a path that stops answering is given up; probes are
// rate-limited.
#include "../src/direct_paths.hpp"

#include "p2p/address_probe.hpp"
#include "p2p/path_message.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sodium.h>

namespace {

using namespace std::chrono_literals;
using p2p::detail::UdpEndpoint;
namespace pm = p2p::path_message;
using Key = gw_protocol::EndpointKey;

UdpEndpoint ep(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

struct Sent {
    std::optional<UdpEndpoint> to;  // none: through the relay
    Key relay_to{};
    std::vector<std::uint8_t> bytes;
};

struct DirectPathsTest : ::testing::Test {
    asio::io_context io;
    p2p::SecretKey me = p2p::SecretKey::generate();
    p2p::SecretKey peer = p2p::SecretKey::generate();
    p2p::SecretKey forger = p2p::SecretKey::generate();
    std::vector<Sent> sent;
    std::vector<std::pair<Key, std::optional<UdpEndpoint>>> changes;
    std::shared_ptr<p2p::detail::DirectPaths> paths;
    const UdpEndpoint candidate = ep("192.0.2.10", 4000);

    p2p::PathTiming timing() {
        p2p::PathTiming t;
        t.candidate_retry = 40ms;
        t.probe_interval = 20ms;
        t.punch_time = 2000ms;
        t.punch_pause = 100ms;
        t.check_interval = 30ms;
        t.max_missed = 3;
        t.relay_check_interval = 10s;
        t.address_probe_retry = 40ms;
        return t;
    }

    void start(p2p::PathTiming t) {
        p2p::detail::DirectIo d;
        d.send_udp = [this](const UdpEndpoint& to, std::span<const std::uint8_t> b) {
            sent.push_back({to, {}, {b.begin(), b.end()}});
        };
        d.send_relay = [this](const Key& to, std::span<const std::uint8_t> b) {
            sent.push_back({std::nullopt, to, {b.begin(), b.end()}});
        };
        d.changed = [this](const Key& k, const std::optional<UdpEndpoint>& to) { changes.emplace_back(k, to); };
        paths = std::make_shared<p2p::detail::DirectPaths>(me, t, asio::make_strand(asio::any_io_executor(io.get_executor())),
                                                           std::move(d));
    }
    void SetUp() override { start(timing()); }

    void run(std::chrono::milliseconds d) {
        io.restart();
        io.run_for(d);
    }

    // `address`: an answer's observed address, or a probe's destination.
    std::vector<std::uint8_t> message(pm::Kind kind, const p2p::SecretKey& signer, Key sender, Key receiver,
                                      pm::Nonce nonce = {}, std::vector<UdpEndpoint> candidates = {},
                                      std::optional<UdpEndpoint> address = {}) {
        pm::Message m;
        m.kind = kind;
        m.sender = sender;
        m.receiver = receiver;
        m.nonce = nonce;
        m.candidates = std::move(candidates);
        (kind == pm::Kind::probe ? m.destination : m.observed) = address;
        return pm::encode(m, signer);
    }

    std::vector<std::uint8_t> peer_probe(const pm::Nonce& nonce, std::optional<UdpEndpoint> destination) {
        return message(pm::Kind::probe, peer, peer.public_key(), me.public_key(), nonce, {}, destination);
    }

    // The answers this endpoint sent, with where they went.
    std::vector<std::pair<std::optional<UdpEndpoint>, pm::Message>> answers_sent() const {
        std::vector<std::pair<std::optional<UdpEndpoint>, pm::Message>> out;
        for (const auto& s : sent) {
            auto m = pm::open(s.bytes);
            if (m && m->kind == pm::Kind::answer) out.emplace_back(s.to, *m);
        }
        return out;
    }

    // The peer's candidates arrive through the relay; the probes they start come out.
    void peer_sends_candidates(std::vector<UdpEndpoint> list) {
        paths->add_peer(peer.public_key());
        paths->on_relay(peer.public_key(), message(pm::Kind::candidates, peer, peer.public_key(), me.public_key(), {},
                                                   std::move(list)));
    }

    std::vector<pm::Message> probes_to(const UdpEndpoint& to) const {
        std::vector<pm::Message> out;
        for (const auto& s : sent) {
            if (s.to != to) continue;
            auto m = pm::open(s.bytes);
            if (m && m->kind == pm::Kind::probe) out.push_back(*m);
        }
        return out;
    }

    std::vector<std::uint8_t> genuine_answer(const pm::Nonce& nonce) {
        return message(pm::Kind::answer, peer, peer.public_key(), me.public_key(), nonce, {}, ep("198.51.100.1", 1));
    }
};

TEST_F(DirectPathsTest, ForgedAnswersNeverMoveThePathAndTheGenuineOneDoes) {
    peer_sends_candidates({candidate});
    auto probes = probes_to(candidate);
    ASSERT_FALSE(probes.empty());
    const auto nonce = probes.back().nonce;
    pm::Nonce other{};
    randombytes_buf(other.data(), other.size());
    const auto observed = ep("198.51.100.1", 1);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<UdpEndpoint> from;  // none: through the relay, from the peer's id
    };
    const std::vector<Case> cases = {
        {"the peer's id signed with another key",
         message(pm::Kind::answer, forger, peer.public_key(), me.public_key(), nonce, {}, observed), candidate},
        {"the forger's own id", message(pm::Kind::answer, forger, forger.public_key(), me.public_key(), nonce, {}, observed),
         candidate},
        {"from another address", genuine_answer(nonce), ep("203.0.113.5", 4000)},
        {"from another port", genuine_answer(nonce), ep("192.0.2.10", 4001)},
        {"through the relay", genuine_answer(nonce), std::nullopt},
        {"a nonce never sent", genuine_answer(other), candidate},
        {"over UDP without the address it came from",
         message(pm::Kind::answer, peer, peer.public_key(), me.public_key(), nonce), candidate},
        {"meant for another endpoint",
         message(pm::Kind::answer, peer, peer.public_key(), forger.public_key(), nonce, {}, observed), candidate},
        {"a probe instead of an answer", message(pm::Kind::probe, peer, peer.public_key(), me.public_key(), nonce),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = c.bytes;
        if (c.from) {
            paths->on_udp(*c.from, bytes);
        } else {
            paths->on_relay(peer.public_key(), bytes);
        }
        run(5ms);
        EXPECT_TRUE(changes.empty());
        EXPECT_FALSE(paths->direct(peer.public_key()));
    }

    paths->on_udp(candidate, genuine_answer(nonce));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, peer.public_key());
    EXPECT_EQ(changes[0].second, candidate);
    EXPECT_EQ(paths->direct(peer.public_key()), candidate);
    // The same answer again changes nothing: its probe is used up.
    paths->on_udp(candidate, genuine_answer(nonce));
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(DirectPathsTest, CandidatesCountOnlySignedByTheRelaysSourceForAPeerWithAConnection) {
    paths->add_peer(peer.public_key());
    // Relayed from someone else, signed by nobody who matters, or from a peer without a
    // connection: no probe goes to the address it names.
    paths->on_relay(forger.public_key(),
                    message(pm::Kind::candidates, peer, peer.public_key(), me.public_key(), {}, {candidate}));
    paths->on_relay(peer.public_key(),
                    message(pm::Kind::candidates, forger, peer.public_key(), me.public_key(), {}, {candidate}));
    paths->on_relay(forger.public_key(),
                    message(pm::Kind::candidates, forger, forger.public_key(), me.public_key(), {}, {candidate}));
    // Over UDP candidates are not taken either: only the relay names their sender.
    paths->on_udp(ep("192.0.2.99", 9), message(pm::Kind::candidates, peer, peer.public_key(), me.public_key(), {},
                                               {candidate}));
    run(60ms);
    EXPECT_TRUE(probes_to(candidate).empty());
    // Our own candidates went to the peer through the relay, asking for its own.
    ASSERT_FALSE(sent.empty());
    auto first = pm::open(sent.front().bytes);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, pm::Kind::candidates);
    EXPECT_TRUE(first->answer_wanted);
    EXPECT_EQ(sent.front().relay_to, peer.public_key());
}

TEST_F(DirectPathsTest, AProbeIsAnsweredToItsSourceWhichBecomesACandidate) {
    const auto mine = ep("10.0.0.5", 7000);
    paths->set_interface_candidates({mine});
    paths->add_peer(peer.public_key());
    const auto source = ep("203.0.113.7", 6100);
    pm::Nonce nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    paths->on_udp(source, peer_probe(nonce, mine));
    auto answer_sent = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) {
        auto m = pm::open(s.bytes);
        return m && m->kind == pm::Kind::answer;
    });
    ASSERT_NE(answer_sent, sent.end());
    EXPECT_EQ(answer_sent->to, source);
    auto answer = pm::open(answer_sent->bytes);
    EXPECT_EQ(answer->sender, me.public_key());
    EXPECT_EQ(answer->receiver, peer.public_key());
    EXPECT_EQ(answer->nonce, nonce);
    EXPECT_EQ(answer->observed, source);
    EXPECT_EQ(answer_sent->bytes.size(), pm::k_probe_size);  // no larger than the probe
    // Probed back at once: its QUIC packets count only once it has answered from there.
    ASSERT_EQ(probes_to(source).size(), 1u);
    EXPECT_EQ(probes_to(source).back().destination, source);  // names where it goes
    EXPECT_FALSE(paths->trusted(peer.public_key(), source));
    paths->on_udp(source, genuine_answer(probes_to(source).back().nonce));
    EXPECT_TRUE(paths->trusted(peer.public_key(), source));
    EXPECT_FALSE(paths->trusted(peer.public_key(), ep("203.0.113.7", 6101)));
    EXPECT_FALSE(paths->trusted(forger.public_key(), source));

    // A stranger's probe gets nothing back.
    const auto before = sent.size();
    pm::Nonce fresh{};
    randombytes_buf(fresh.data(), fresh.size());
    paths->on_udp(ep("203.0.113.8", 1),
                  message(pm::Kind::probe, forger, forger.public_key(), me.public_key(), fresh, {}, mine));
    EXPECT_EQ(sent.size(), before);
}

// A probe is taken only on the path it names (through the relay when it names none, else
// over UDP to an address of this endpoint's own) and only once, wherever it comes from
// later: one captured on one path and sent again on another gets nothing back.
TEST_F(DirectPathsTest, AProbeIsTakenOnlyOnThePathItNamesAndOnlyOnce) {
    const auto mine = ep("10.0.0.5", 7000);
    const auto mapped = ep("198.51.100.20", 61000);
    const auto relay = ep("192.0.2.1", 3340);
    paths->set_interface_candidates({mine});
    paths->probe_relay(relay);
    run(10ms);
    auto id = p2p::address_probe::parse_request(sent.back().bytes);
    ASSERT_TRUE(id);
    paths->on_udp(relay, p2p::address_probe::encode_answer(*id, mapped));
    paths->add_peer(peer.public_key());
    const auto source = ep("203.0.113.7", 6100);
    const auto third = ep("203.0.113.66", 5000);

    auto nonce = [] {
        pm::Nonce n{};
        randombytes_buf(n.data(), n.size());
        return n;
    };
    struct Case {
        const char* name;
        std::optional<UdpEndpoint> destination;  // what the probe names
        std::optional<UdpEndpoint> from;         // none: through the relay
        bool answered;
    };
    const std::vector<Case> cases = {
        {"over UDP to an interface address", mine, source, true},
        {"over UDP to the address the relay sees", mapped, source, true},
        {"through the relay, naming it", std::nullopt, std::nullopt, true},
        {"one sent through the relay, replayed over UDP", std::nullopt, third, false},
        {"one sent over UDP, replayed through the relay", mine, std::nullopt, false},
        {"naming an address that is not ours", ep("192.0.2.77", 7000), source, false},
        {"naming our address with another port", ep("10.0.0.5", 7001), source, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        const auto bytes = peer_probe(nonce(), c.destination);
        if (c.from) {
            paths->on_udp(*c.from, bytes);
        } else {
            paths->on_relay(peer.public_key(), bytes);
        }
        const auto answers = answers_sent();
        ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(answers[0].first, c.from);
        }
    }

    // The same probe again, on its own path or from a third address: taken once.
    sent.clear();
    const auto once = peer_probe(nonce(), mine);
    paths->on_udp(source, once);
    paths->on_udp(source, once);
    paths->on_udp(third, once);
    const auto relayed = peer_probe(nonce(), std::nullopt);
    paths->on_relay(peer.public_key(), relayed);
    paths->on_relay(peer.public_key(), relayed);
    const auto answers = answers_sent();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].first, source);
    EXPECT_EQ(answers[1].first, std::nullopt);
    EXPECT_TRUE(probes_to(third).empty());
}

// The nonces of the probes taken are remembered for a while and in a bounded number: a
// replay within both is turned away; past either, the oldest is forgotten.
TEST_F(DirectPathsTest, TakenProbesAreRememberedForTheirTimeAndUpToTheirNumber) {
    auto fresh = [] {
        pm::Nonce n{};
        randombytes_buf(n.data(), n.size());
        return n;
    };
    auto answered = [&](const std::vector<std::uint8_t>& probe) {
        sent.clear();
        paths->on_relay(peer.public_key(), probe);
        return answers_sent().size() == 1;
    };
    auto t = timing();
    t.max_probes_per_second = 1'000'000;  // the rate limit is not what this looks at
    t.probe_memory = 60s;
    start(t);
    paths->add_peer(peer.public_key());
    const auto first = peer_probe(fresh(), std::nullopt);
    EXPECT_TRUE(answered(first));
    EXPECT_FALSE(answered(first));
    for (std::size_t i = 1; i < p2p::detail::DirectPaths::k_max_taken; ++i) {
        ASSERT_TRUE(answered(peer_probe(fresh(), std::nullopt))) << i;
    }
    EXPECT_FALSE(answered(first)) << "still among the latest taken";
    EXPECT_TRUE(answered(peer_probe(fresh(), std::nullopt)));
    EXPECT_TRUE(answered(first)) << "one more taken pushes the oldest out";

    t.probe_memory = 100ms;
    start(t);
    paths->add_peer(peer.public_key());
    const auto probe = peer_probe(fresh(), std::nullopt);
    EXPECT_TRUE(answered(probe));
    run(50ms);
    EXPECT_FALSE(answered(probe));
    run(60ms);
    EXPECT_TRUE(answered(probe)) << "forgotten once its time is over";
}

TEST_F(DirectPathsTest, ADirectPathThatStopsAnsweringIsGivenUpAndTakenAgainWhenItAnswers) {
    peer_sends_candidates({candidate});
    paths->on_udp(candidate, genuine_answer(probes_to(candidate).back().nonce));
    ASSERT_EQ(changes.size(), 1u);
    // Checks keep going out; answering them keeps the path.
    for (int i = 0; i < 6; ++i) {
        run(30ms);
        paths->on_udp(candidate, genuine_answer(probes_to(candidate).back().nonce));
    }
    EXPECT_EQ(changes.size(), 1u);
    // Three checks unanswered in a row: back to the relay.
    run(200ms);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].second, std::nullopt);
    EXPECT_FALSE(paths->direct(peer.public_key()));
    // The candidates are probed again; an answer takes the path again.
    const auto before = probes_to(candidate).size();
    run(60ms);
    ASSERT_GT(probes_to(candidate).size(), before);
    paths->on_udp(candidate, genuine_answer(probes_to(candidate).back().nonce));
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].second, candidate);
}

TEST_F(DirectPathsTest, ProbesStayWithinTheEndpointsRate) {
    auto t = timing();
    t.max_probes_per_second = 10;
    start(t);
    std::vector<UdpEndpoint> many;
    for (std::uint16_t i = 0; i < pm::k_max_candidates; ++i) many.push_back(ep("192.0.2.20", 5000 + i));
    peer_sends_candidates(many);
    run(300ms);
    std::size_t probes = 0;
    for (const auto& s : sent) probes += s.to && pm::open(s.bytes)->kind == pm::Kind::probe;
    // A full bucket and what refills in 0.3 s, never a probe per candidate every 20 ms.
    EXPECT_LE(probes, 14u);
    EXPECT_GE(probes, 5u);
}

TEST_F(DirectPathsTest, TheRelaysObservedAddressBecomesTheFirstCandidateOnlyFromThatRelay) {
    paths->set_interface_candidates({ep("10.0.0.5", 7000)});
    const auto relay = ep("192.0.2.1", 3340);
    paths->probe_relay(relay);
    run(10ms);
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().to, relay);
    auto id = p2p::address_probe::parse_request(sent.back().bytes);
    ASSERT_TRUE(id);
    const auto observed = ep("198.51.100.20", 61000);
    const auto answer = p2p::address_probe::encode_answer(*id, observed);
    paths->on_udp(ep("192.0.2.2", 3340), answer);  // not the relay asked
    EXPECT_EQ(paths->local_candidates(), (std::vector<UdpEndpoint>{ep("10.0.0.5", 7000)}));
    auto wrong_id = *id;
    wrong_id[0] ^= 1;
    paths->on_udp(relay, p2p::address_probe::encode_answer(wrong_id, observed));
    EXPECT_EQ(paths->local_candidates().size(), 1u);
    paths->on_udp(relay, answer);
    EXPECT_EQ(paths->local_candidates(), (std::vector<UdpEndpoint>{observed, ep("10.0.0.5", 7000)}));
}

} // namespace

namespace {

TEST_F(DirectPathsTest, ANetworkChangeSendsCandidatesAgainAndChecksTheDirectPathAtOnce) {
    paths->set_interface_candidates({ep("10.0.0.5", 7000)});
    peer_sends_candidates({candidate});
    paths->on_udp(candidate, genuine_answer(probes_to(candidate).back().nonce));
    ASSERT_EQ(paths->direct(peer.public_key()), candidate);
    sent.clear();

    paths->set_interface_candidates({ep("10.0.0.6", 7000)});
    paths->network_change();
    run(10ms);
    auto candidates = std::find_if(sent.begin(), sent.end(), [](const Sent& s) {
        auto m = pm::open(s.bytes);
        return !s.to && m && m->kind == pm::Kind::candidates;
    });
    ASSERT_NE(candidates, sent.end());
    auto m = pm::open(candidates->bytes);
    EXPECT_TRUE(m->answer_wanted);
    EXPECT_EQ(m->candidates, (std::vector<UdpEndpoint>{ep("10.0.0.6", 7000)}));
    EXPECT_EQ(probes_to(candidate).size(), 1u);
    // The old path does not answer on the new network: the relay takes over.
    run(200ms);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].second, std::nullopt);
}

} // namespace

namespace {

// The rounds of address requests sent to `relay` so far (a round's tries share its id),
// newest last.
std::vector<p2p::address_probe::TransactionId> requests_to(const std::vector<Sent>& sent, const UdpEndpoint& relay) {
    std::vector<p2p::address_probe::TransactionId> out;
    for (const auto& s : sent) {
        if (s.to != relay) continue;
        auto id = p2p::address_probe::parse_request(s.bytes);
        if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
    }
    return out;
}

// The candidates sent to the peer through the relay, newest last.
std::vector<std::vector<UdpEndpoint>> candidates_sent(const std::vector<Sent>& sent) {
    std::vector<std::vector<UdpEndpoint>> out;
    for (const auto& s : sent) {
        if (s.to) continue;
        auto m = pm::open(s.bytes);
        if (m && m->kind == pm::Kind::candidates) out.push_back(m->candidates);
    }
    return out;
}

TEST_F(DirectPathsTest, ALostDirectPathAsksTheRelayAgainAndANewMappingReachesThePeer) {
    const auto relay = ep("192.0.2.1", 3340);
    const auto lan = ep("10.0.0.5", 7000);
    const auto mapped = ep("198.51.100.20", 61000);
    const auto remapped = ep("198.51.100.20", 62000);
    paths->set_interface_candidates({lan});
    paths->probe_relay(relay);
    run(10ms);
    ASSERT_EQ(requests_to(sent, relay).size(), 1u);
    paths->on_udp(relay, p2p::address_probe::encode_answer(requests_to(sent, relay).back(), mapped));
    peer_sends_candidates({candidate});
    paths->on_udp(candidate, genuine_answer(probes_to(candidate).back().nonce));
    ASSERT_EQ(paths->direct(peer.public_key()), candidate);
    // While the path works the relay is not asked again.
    run(60ms);
    paths->on_udp(candidate, genuine_answer(probes_to(candidate).back().nonce));
    EXPECT_EQ(requests_to(sent, relay).size(), 1u);

    // The NAT maps the socket anew: the checks go unanswered, the path is lost and the
    // relay is asked what it sees now.
    run(250ms);
    ASSERT_EQ(changes.size(), 2u);
    ASSERT_EQ(changes[1].second, std::nullopt);
    const auto asked = requests_to(sent, relay);
    ASSERT_EQ(asked.size(), 2u);
    // A late answer to the first request is not believed.
    paths->on_udp(relay, p2p::address_probe::encode_answer(asked.front(), ep("198.51.100.99", 1)));
    EXPECT_EQ(paths->local_candidates(), (std::vector<UdpEndpoint>{mapped, lan}));
    const auto before = candidates_sent(sent).size();
    paths->on_udp(relay, p2p::address_probe::encode_answer(asked.back(), remapped));
    // The new mapping replaces the old and goes to the peer at once.
    EXPECT_EQ(paths->local_candidates(), (std::vector<UdpEndpoint>{remapped, lan}));
    const auto told = candidates_sent(sent);
    ASSERT_EQ(told.size(), before + 1);
    EXPECT_EQ(told.back(), (std::vector<UdpEndpoint>{remapped, lan}));
    // The same answer again tells the peer nothing new.
    paths->probe_relay(relay);
    run(10ms);
    paths->on_udp(relay, p2p::address_probe::encode_answer(requests_to(sent, relay).back(), remapped));
    EXPECT_EQ(candidates_sent(sent).size(), before + 1);
}

TEST_F(DirectPathsTest, WithoutADirectPathAnOldObservationIsAskedAgainAtTheRefreshRate) {
    auto t = timing();
    t.address_refresh = 300ms;
    start(t);
    const auto relay = ep("192.0.2.1", 3340);
    paths->probe_relay(relay);
    run(10ms);
    ASSERT_EQ(requests_to(sent, relay).size(), 1u);
    paths->on_udp(relay, p2p::address_probe::encode_answer(requests_to(sent, relay).back(), ep("198.51.100.20", 61000)));
    // A connection whose candidates never answer.
    peer_sends_candidates({candidate});
    run(100ms);
    EXPECT_EQ(requests_to(sent, relay).size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (requests_to(sent, relay).size() < 2 && std::chrono::steady_clock::now() < deadline) run(20ms);
    EXPECT_EQ(requests_to(sent, relay).size(), 2u);
}

} // namespace

namespace {

// Two real endpoints' path finding, their relay and a third host X: the direct addresses
// of the two never get through, and X passes on whatever it sees, on every path it can
// (it is the relay, or reads the relay's traffic). Replayed probes and answers must move
// neither side to X.
TEST(DirectPathsReplay, AProbeCapturedOnTheRelayPathAndReplayedOverUdpMovesNeitherSide) {
    asio::io_context io;
    struct Side {
        p2p::SecretKey key = p2p::SecretKey::generate();
        UdpEndpoint address;
        std::shared_ptr<p2p::detail::DirectPaths> paths;
        std::vector<std::optional<UdpEndpoint>> changes;
    };
    Side a, b;
    a.address = ep("10.1.0.2", 7000);
    b.address = ep("10.2.0.2", 7000);
    const auto x = ep("203.0.113.66", 5000);
    struct Packet {
        Side* to;
        std::optional<UdpEndpoint> from;  // none: through the relay
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Packet> wire;
    std::size_t replays = 0;
    p2p::PathTiming t;
    t.candidate_retry = 40ms;
    t.probe_interval = 20ms;
    t.check_interval = 30ms;
    t.relay_check_interval = 50ms;  // relay probes often, for the attacker to take
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        p2p::detail::DirectIo d;
        d.send_relay = [&, other](const Key&, std::span<const std::uint8_t> bytes) {
            wire.push_back({other, std::nullopt, {bytes.begin(), bytes.end()}});
            // X replays what the relay carries over UDP from its own address.
            wire.push_back({other, x, {bytes.begin(), bytes.end()}});
            ++replays;
        };
        d.send_udp = [&, other](const UdpEndpoint& to, std::span<const std::uint8_t> bytes) {
            if (to != x) return;  // the direct addresses do not get through
            // X passes on what reaches it, through the relay and over UDP from itself.
            wire.push_back({other, std::nullopt, {bytes.begin(), bytes.end()}});
            wire.push_back({other, x, {bytes.begin(), bytes.end()}});
        };
        d.changed = [self](const Key&, const std::optional<UdpEndpoint>& to) { self->changes.push_back(to); };
        self->paths = std::make_shared<p2p::detail::DirectPaths>(
            self->key, t, asio::make_strand(asio::any_io_executor(io.get_executor())), std::move(d));
        self->paths->set_interface_candidates({self->address});
    }
    a.paths->add_peer(b.key.public_key());
    b.paths->add_peer(a.key.public_key());
    Side* sides[] = {&a, &b};
    const auto end = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(5ms);
        auto now = std::move(wire);
        wire.clear();
        for (auto& p : now) {
            Side* from_side = p.to == &a ? &b : &a;
            if (p.from) {
                p.to->paths->on_udp(*p.from, p.bytes);
            } else {
                p.to->paths->on_relay(from_side->key.public_key(), p.bytes);
            }
        }
    }
    EXPECT_GT(replays, 10u);
    for (Side* side : sides) {
        const auto& other = side == &a ? b : a;
        EXPECT_TRUE(side->changes.empty());
        EXPECT_FALSE(side->paths->direct(other.key.public_key()));
        EXPECT_FALSE(side->paths->trusted(other.key.public_key(), x));
    }
    a.paths->close();
    b.paths->close();
}

} // namespace
