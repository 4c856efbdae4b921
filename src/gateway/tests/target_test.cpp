// Targets: when two of them count as the same (no redial), and the pairing conversions.
#include "gateway/target.hpp"
#include "p2p_target.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::ConnectTarget;
using gateway_test::p2p;

// 64 lower-case hex digits, two for each of the key's 32 bytes. The pairing tests expect this same
// text back after encoding and decoding, so its letter case matters.
const std::string KEY_HEX = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(ConnectTarget, SameAsDecidesWhetherARedialIsNeeded) {
    // The base most p2p rows are measured against. Each such row changes one thing, so the name
    // printed on a failure points at the part that was compared wrongly.
    const auto a = p2p({"https://r1.example/", "https://r2.example/"}, "tok");
    // Socket paths are equal when their parts are: "/a//gw.sock", "/a/./gw.sock" and "/a/gw.sock/"
    // all equal "/a/gw.sock". A ".." is kept, because where "b" is a symbolic link
    // "/a/b/../gw.sock" can lead to another file. Relays count in order, and an ssh data directory
    // counts as written, so "$HOME/gw" and "${HOME}/gw" differ although a shell expands both
    // alike.
    struct Case {
        std::string name;
        ConnectTarget x, y;
        bool same;
    } cases[] = {
        {"local", gateway::LocalTarget{}, gateway::LocalTarget{}, true},
        {"local and socket", gateway::LocalTarget{}, gateway::SocketTarget{"/a/gw.sock"}, false},
        {"doubled separator", gateway::SocketTarget{"/a//gw.sock"}, gateway::SocketTarget{"/a/gw.sock"}, true},
        {"dot in the middle", gateway::SocketTarget{"/a/./gw.sock"}, gateway::SocketTarget{"/a/gw.sock"}, true},
        {"trailing separator", gateway::SocketTarget{"/a/gw.sock/"}, gateway::SocketTarget{"/a/gw.sock"}, true},
        {"dot-dot stands", gateway::SocketTarget{"/a/b/../gw.sock"}, gateway::SocketTarget{"/a/gw.sock"}, false},
        {"same pairing", a, a, true},
        {"relay order", a, p2p({"https://r2.example/", "https://r1.example/"}, "tok"), false},
        {"token differs", a, p2p({"https://r1.example/", "https://r2.example/"}, "other"), false},
        {"token absent", a, p2p({"https://r1.example/", "https://r2.example/"}, std::nullopt), false},
        {"empty token is a token", p2p({"https://r1.example/"}, ""), p2p({"https://r1.example/"}, std::nullopt), false},
        {"key differs", a, p2p({"https://r1.example/", "https://r2.example/"}, "tok", 8), false},
        {"fewer relays", a, p2p({"https://r1.example/"}, "tok"), false},
        {"ssh same", gateway::SshTarget{"box", "$HOME/gw", a}, gateway::SshTarget{"box", "$HOME/gw", a}, true},
        {"ssh alias", gateway::SshTarget{"box", "$HOME/gw", a}, gateway::SshTarget{"box2", "$HOME/gw", a}, false},
        {"ssh data dir", gateway::SshTarget{"box", "$HOME/gw", a}, gateway::SshTarget{"box", "${HOME}/gw", a}, false},
        {"ssh fallback", gateway::SshTarget{"box", "$HOME/gw", a},
         gateway::SshTarget{"box", "$HOME/gw", p2p({"https://r1.example/"}, "tok")}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gateway::same_as(c.x, c.y), c.same) << c.name;
        // The swapped call holds same_as to being symmetric: whichever target is the old one, the
        // answer about a redial is the same.
        EXPECT_EQ(gateway::same_as(c.y, c.x), c.same) << c.name;
    }
}

TEST(Pairing, ParsesIntoATargetAndAccountPairingsRoundTripWithoutAToken) {
    auto key = gw_protocol::parse_endpoint_key(KEY_HEX).value();
    // The second address has no path on purpose: parsing gives it the path "/", so the expected
    // texts below end in "8443/".
    std::vector<url::Url> relays{url::Url::parse("https://relay.example/").value(),
                                 url::Url::parse("https://other.example:8443").value()};
    std::string text = gateway::account_pairing(key, relays);
    auto decoded = gw_protocol::pairing::decode(text).value();
    // account_pairing takes no token, so the decoded one must be absent rather than an empty
    // string.
    EXPECT_EQ(decoded, (gw_protocol::Pairing{KEY_HEX, {"https://relay.example/", "https://other.example:8443/"},
                                            std::nullopt, {}}));
    auto target = gateway::parse_pairing(text);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->endpoint, key);
    EXPECT_EQ(target->token, std::nullopt);
    // Stops the test on a wrong count, since the next line indexes the second relay.
    ASSERT_EQ(target->relays.size(), 2u);
    EXPECT_EQ(target->relays[1].href(), "https://other.example:8443/");

    // Built by hand because account_pairing can't carry a token. The empty string must survive
    // encoding and parsing as a present token, since same_as treats it as different from none.
    gw_protocol::Pairing with_empty_token{KEY_HEX, {"https://relay.example/"}, std::string(), {}};
    auto empty = gateway::parse_pairing(gw_protocol::pairing::encode(with_empty_token));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->token, std::optional<std::string>(""));
}

TEST(Pairing, ParseFailuresKeepTheirTextsAndAnEmptyRelayListStillEncodes) {
    auto key = gw_protocol::parse_endpoint_key(KEY_HEX).value();
    // Encoding accepts an empty relay list; it is parse_pairing that refuses the text, so a caller
    // learns of the missing relays only on reading it back.
    std::string no_relays = gateway::account_pairing(key, {});
    EXPECT_EQ(gateway::parse_pairing(no_relays).error(), "pairing has no relay urls");
    EXPECT_EQ(gateway::parse_pairing("nonsense").error(), "pairing string must start with kestrafinp2p1:");
}

} // namespace
