// The wire forms of the relay's address probe and of the endpoints' path messages: what
// is written reads back, and what is malformed, tampered with or oversized is refused.
#include "p2p/address_probe.hpp"
#include "p2p/path_message.hpp"

#include <gtest/gtest.h>

namespace {

namespace ap = p2p::address_probe;
namespace pm = p2p::path_message;
using asio::ip::udp;

udp::endpoint ep(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }
std::vector<std::uint8_t> vec(const ap::Message& m) { return {m.begin(), m.end()}; }

TEST(AddressProbe, RequestAndAnswerRoundTripAtTheSameSize) {
    ap::TransactionId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const auto request = ap::encode_request(id);
    EXPECT_EQ(request[0], 0);  // QUIC's fixed bit is clear
    EXPECT_EQ(ap::parse_request(request), id);
    EXPECT_FALSE(ap::parse_answer(request));

    const struct {
        udp::endpoint observed, expected;
    } cases[] = {
        {ep("198.51.100.7", 40000), ep("198.51.100.7", 40000)},
        {ep("2001:db8::1", 1), ep("2001:db8::1", 1)},
        {ep("::ffff:192.0.2.4", 65535), ep("192.0.2.4", 65535)},  // a dual-stack socket's view
    };
    for (const auto& c : cases) {
        const auto answer = ap::encode_answer(id, c.observed);
        EXPECT_EQ(answer.size(), request.size());
        auto parsed = ap::parse_answer(answer);
        ASSERT_TRUE(parsed) << c.observed;
        EXPECT_EQ(parsed->id, id);
        EXPECT_EQ(parsed->observed, c.expected);
        EXPECT_FALSE(ap::parse_request(answer));
    }
}

TEST(AddressProbe, MalformedMessagesAreRefused) {
    const ap::TransactionId id{1, 2, 3};
    const auto answer = ap::encode_answer(id, ep("192.0.2.4", 5000));
    const auto request = ap::encode_request(id);
    auto changed = [](auto bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } answers[] = {
        {"short", {answer.begin(), answer.end() - 1}},
        {"long", [&] { std::vector<std::uint8_t> v(answer.begin(), answer.end()); v.push_back(0); return v; }()},
        {"magic", changed(answer, 1, 'k')},
        {"family", changed(answer, 21, 5)},
        {"port 0", changed(changed(answer, 22, 0), 23, 0)},
        {"IPv4 padding", changed(answer, 30, 1)},
        {"unspecified", vec(ap::encode_answer(id, ep("0.0.0.0", 5000)))},
        {"multicast", vec(ap::encode_answer(id, ep("ff02::1", 5000)))},
    };
    for (const auto& c : answers) EXPECT_FALSE(ap::parse_answer(c.bytes)) << c.name;
    EXPECT_FALSE(ap::parse_request(changed(request, 39, 1)));  // a request's padding is zero
    EXPECT_FALSE(ap::parse_request(std::vector<std::uint8_t>(request.begin(), request.end() - 1)));
}

TEST(PathMessage, EveryKindRoundTripsSignedByItsSender) {
    const auto sender = p2p::SecretKey::generate();
    const auto receiver = p2p::SecretKey::generate();
    pm::Message candidates;
    candidates.kind = pm::Kind::candidates;
    candidates.answer_wanted = true;
    candidates.candidates = {ep("192.0.2.1", 1), ep("2001:db8::2", 65535), ep("::ffff:10.0.0.1", 7)};
    pm::Message probe;
    probe.kind = pm::Kind::probe;
    probe.destination = ep("198.51.100.3", 61000);
    pm::Message relayed_probe;
    relayed_probe.kind = pm::Kind::probe;
    pm::Message answer;
    answer.kind = pm::Kind::answer;
    answer.observed = ep("203.0.113.9", 4242);
    pm::Message relayed_answer;
    relayed_answer.kind = pm::Kind::answer;
    for (auto* m : {&candidates, &probe, &relayed_probe, &answer, &relayed_answer}) {
        m->sender = sender.public_key();
        m->receiver = receiver.public_key();
        m->nonce[3] = 9;
        const auto bytes = pm::encode(*m, sender);
        auto opened = pm::open(bytes);
        ASSERT_TRUE(opened) << static_cast<int>(m->kind);
        EXPECT_EQ(opened->kind, m->kind);
        EXPECT_EQ(opened->sender, m->sender);
        EXPECT_EQ(opened->receiver, m->receiver);
        EXPECT_EQ(opened->nonce, m->nonce);
        EXPECT_EQ(opened->answer_wanted, m->answer_wanted);
        EXPECT_EQ(opened->observed, m->observed);
        EXPECT_EQ(opened->destination, m->destination);
        if (m->kind == pm::Kind::probe || m->kind == pm::Kind::answer) EXPECT_EQ(bytes.size(), pm::k_probe_size);
    }
    auto opened = pm::open(pm::encode(candidates, sender));
    const std::vector<udp::endpoint> canonical = {ep("192.0.2.1", 1), ep("2001:db8::2", 65535), ep("10.0.0.1", 7)};
    EXPECT_EQ(opened->candidates, canonical);
}

TEST(PathMessage, TamperingOrAnotherSignerIsRefused) {
    const auto sender = p2p::SecretKey::generate();
    const auto other = p2p::SecretKey::generate();
    pm::Message m;
    m.kind = pm::Kind::answer;
    m.sender = sender.public_key();
    m.receiver = other.public_key();
    m.observed = ep("192.0.2.1", 1000);
    const auto bytes = pm::encode(m, sender);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto copy = bytes;
        copy[i] ^= 0x01;
        EXPECT_FALSE(pm::open(copy)) << "byte " << i;
    }
    EXPECT_FALSE(pm::open(pm::encode(m, other)));  // claims `sender`, signed by another
    EXPECT_TRUE(pm::decode(pm::encode(m, other)));  // well formed all the same
}

TEST(PathMessage, CandidateListsAreBoundedAndAddressesChecked) {
    const auto key = p2p::SecretKey::generate();
    pm::Message m;
    m.kind = pm::Kind::candidates;
    m.sender = key.public_key();
    for (std::uint16_t i = 1; i <= 40; ++i) m.candidates.push_back(ep("192.0.2.1", i));
    auto opened = pm::open(pm::encode(m, key));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->candidates.size(), pm::k_max_candidates);

    const struct {
        const char* address;
        std::uint16_t port;
        bool usable;
    } cases[] = {
        {"192.0.2.1", 1, true},       {"2001:db8::1", 443, true},  {"127.0.0.1", 5000, true},
        {"192.0.2.1", 0, false},      {"0.0.0.0", 1, false},        {"::", 1, false},
        {"224.0.0.1", 1, false},      {"ff02::1", 1, false},        {"255.255.255.255", 1, false},
        {"100::1", 1, false},  // the connections' own path labels
        {"100::ffff", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pm::usable_candidate(ep(c.address, c.port)), c.usable) << c.address << " " << c.port;
        // An address that is not usable is never read from the wire either.
        pm::Message one;
        one.kind = pm::Kind::candidates;
        one.sender = key.public_key();
        one.candidates = {ep(c.address, c.port)};
        EXPECT_EQ(pm::open(pm::encode(one, key)).has_value(), c.usable) << c.address;
    }
}

} // namespace
