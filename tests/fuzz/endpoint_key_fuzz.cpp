// Endpoint keys: a text that parses gives a key whose hex text parses to the same key;
// the hex form is 64 lower-case digits; the point check never fails to answer. The raw
// 32 bytes of a long enough input are checked as a point too.
#include "fuzz.hpp"

#include "gw_protocol/endpoint_key.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    if (size >= 32) {
        gw_protocol::EndpointKey raw{};
        std::memcpy(raw.data(), data, 32);
        (void)gw_protocol::is_ed25519_point(raw);
    }
    auto key = gw_protocol::parse_endpoint_key(text);
    if (!key) {
        FUZZ_CHECK(!key.error().empty());
        return 0;
    }
    std::string hex = gw_protocol::endpoint_key_text(*key);
    FUZZ_CHECK(hex.size() == 64);
    for (char c : hex) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    auto again = gw_protocol::parse_endpoint_key(hex);
    FUZZ_CHECK(again.has_value() && *again == *key);
    if (text.size() == 64) FUZZ_CHECK(hex == text);
    return 0;
}
