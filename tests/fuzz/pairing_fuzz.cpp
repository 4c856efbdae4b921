// Pairing strings: a string that decodes is encoded and decodes to the same pairing; the
// peer address and the gateway's P2p target agree with it; the key text of an accepted
// "id" reads back to the same key.
#include "fuzz.hpp"

#include "gateway/target.hpp"
#include "gw_protocol/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto pairing = gw_protocol::pairing::decode(text);
    auto target = gateway::parse_pairing(text);
    if (!pairing) {
        FUZZ_CHECK(!pairing.error().empty());
        FUZZ_CHECK(!target && target.error() == pairing.error());
        return 0;
    }

    std::string encoded = gw_protocol::pairing::encode(*pairing);
    FUZZ_CHECK(encoded.starts_with(gw_protocol::k_pairing_prefix));
    auto again = gw_protocol::pairing::decode(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *pairing);
    FUZZ_CHECK(gw_protocol::pairing::encode(*again) == encoded);

    auto address = pairing->endpoint();
    if (!address) {
        FUZZ_CHECK(!target && target.error() == address.error());
        return 0;
    }
    FUZZ_CHECK(!address->relays.empty());
    FUZZ_CHECK(address->relays.size() == pairing->relays.size());
    FUZZ_CHECK(target.has_value());
    FUZZ_CHECK(target->endpoint == address->key);
    FUZZ_CHECK(target->token == pairing->token);
    auto key = gw_protocol::parse_endpoint_key(gw_protocol::endpoint_key_text(address->key));
    FUZZ_CHECK(key.has_value() && *key == address->key);
    return 0;
}
