// The configured-relay test and the sign-in refusal of pairings, over tables.
#include "relay/relay.hpp"

#include <gw_protocol/pairing.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// One row: the configured texts as they would stand in the settings, and a relay that must itself
// parse as a URL.
struct RelayCase {
    const char* name;
    std::vector<std::string> configured;
    std::string relay;
    bool matches;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages.
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class KestrafinRelay : public ::testing::TestWithParam<RelayCase> {};

// Passes the list directly to the two-argument overload, so the backend settings play no part.
TEST_P(KestrafinRelay, MatchesTheConfiguredList) {
    const auto& c = GetParam();
    auto relay = url::Url::parse(c.relay);
    ASSERT_TRUE(relay.has_value());
    EXPECT_EQ(relay::is_kestrafin_relay(*relay, c.configured), c.matches);
}

// In NormalisedForms, parsing lower-cases scheme and host and drops port 443, which leaves the
// relay's own href. In ConfiguredPathDiffers the configured text parses, so its slashes are kept
// and "/x//" differs from "/x".
INSTANTIATE_TEST_SUITE_P(
    Table, KestrafinRelay,
    ::testing::Values(
        RelayCase{"SameUrl", {"https://relay.kestrafin.app"}, "https://relay.kestrafin.app", true},
        RelayCase{"NormalisedForms", {"HTTPS://Relay.Kestrafin.App:443/"}, "https://relay.kestrafin.app", true},
        RelayCase{"SecondOfTwo", {"https://a.example", "https://b.example"}, "https://b.example/", true},
        RelayCase{"OtherHost", {"https://relay.kestrafin.app"}, "https://relay.example", false},
        RelayCase{"OtherPort", {"https://relay.kestrafin.app"}, "https://relay.kestrafin.app:8443", false},
        RelayCase{"EmptyList", {}, "https://relay.kestrafin.app", false},
        // A configured text that is no URL is compared as text, without trailing "/".
        RelayCase{"NoUrlText", {"relay.kestrafin.app/"}, "https://relay.kestrafin.app", false},
        RelayCase{"ConfiguredPathDiffers", {"https://r.example/x//"}, "https://r.example/x", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal reads the configured relays from the backend settings: this binary's
// environment names two.
class PairingRefusal : public ::testing::Test {
protected:
    // Runs once before the suite's first test; the final 1 replaces a value inherited from the
    // environment.
    static void SetUpTestSuite() {
        ::setenv("KESTRAFIN_RELAY_URL", "https://relay.kestrafin.app,https://relay2.kestrafin.app", 1);
    }
    // SIGNED_IN is shared by the whole process, so it is put back even when a test ends early.
    void TearDown() override { relay::SIGNED_IN = false; }

    // A freshly generated id keeps the endpoint valid, so relays and token alone decide the
    // outcome. An absent token and an empty one stay distinct.
    static std::string pairing(std::vector<std::string> relays, std::optional<std::string> token) {
        gw_protocol::Pairing p;
        p.id = p2p::SecretKey::generate().id_text();
        p.relays = std::move(relays);
        p.token = std::move(token);
        return gw_protocol::pairing::encode(p);
    }
};

TEST_F(PairingRefusal, TableWhileSignedOutAndSignedIn) {
    struct Case {
        const char* name;
        std::string pairing;
        bool refused_signed_out;
    };
    const std::string refusal(relay::sign_in_refusal);
    // BadEndpointId and NoRelays carry no token, yet expect no refusal: pairing_refusal must
    // return before its token check. KestrafinRelayWithToken has its match in second place, so the
    // first relay alone must not settle the answer.
    const std::vector<Case> cases = {
        {"OwnRelaysWithToken", pairing({"https://my-relay.example"}, "t0k"), false},
        {"OwnRelaysWithEmptyToken", pairing({"https://my-relay.example"}, ""), false},
        {"OwnRelaysWithoutToken", pairing({"https://my-relay.example"}, std::nullopt), true},
        {"KestrafinRelayWithToken", pairing({"https://my-relay.example", "https://relay2.kestrafin.app/"}, "t0k"), true},
        {"KestrafinRelayWithoutToken", pairing({"https://relay.kestrafin.app"}, std::nullopt), true},
        {"DoesNotDecode", "kestrafinp2p1:%%%", false},
        {"NoPairingAtAll", "hello", false},
        {"BadEndpointId", gw_protocol::pairing::encode(gw_protocol::Pairing{"x", {"https://r.example"}, std::nullopt, {}}), false},
        {"NoRelays", pairing({}, std::nullopt), false},
    };
    for (const auto& c : cases) {
        // The round before left this true, so it is reset for each row.
        relay::SIGNED_IN = false;
        auto out = relay::pairing_refusal(c.pairing);
        EXPECT_EQ(out, c.refused_signed_out ? std::optional<std::string>(refusal) : std::nullopt) << c.name;
        relay::SIGNED_IN = true;
        // Signing in lifts the refusal for every row, including those refused just above.
        EXPECT_EQ(relay::pairing_refusal(c.pairing), std::nullopt) << c.name;
    }
}

} // namespace
