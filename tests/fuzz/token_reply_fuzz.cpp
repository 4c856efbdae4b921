// A token endpoint's and a device endpoint's reply: the first two bytes choose the HTTP
// status, the rest is the body. A grant always has an access token (at most 16,384 bytes
// when the body was JSON), becomes a record that keeps it, and every failure text is what
// a user may be shown: no control characters from the provider.
#include "fuzz.hpp"

#include "gw_oauth/oauth.hpp"

#include <core/unicode.hpp>

#include <string>

namespace {

bool has_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = core::unicode::scalar_at(text.substr(at));
        if (core::unicode::is_control(scalar.value)) return true;
        at += scalar.width;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    const std::uint16_t status = steer.u16() % 600;
    const std::string_view body = kf_fuzz::text_of(data + std::min<std::size_t>(size, 2), size - std::min<std::size_t>(size, 2));
    auto grant = gw_oauth::parse_token_response(status, body);
    if (grant) {
        FUZZ_CHECK(status >= 200 && status <= 299);
        FUZZ_CHECK(!grant->access_token.empty());
        auto record = grant->into_record({}, 1000, 1, nullptr);
        FUZZ_CHECK(record.access_token == grant->access_token);
        FUZZ_CHECK(!record.expires_at_ms || *record.expires_at_ms <= 1000 + gw_oauth::max_grant_lifetime_s * 1000);
        for (const std::string& scope : record.scopes) {
            FUZZ_CHECK(!scope.empty() && scope.find_first_of(", ") == std::string::npos);
        }
    } else {
        const std::string text = grant.error().display();
        FUZZ_CHECK(!text.empty());
        FUZZ_CHECK(!has_control(text));
    }
    auto device = gw_oauth::parse_device_authorization(status, body);
    if (device) {
        FUZZ_CHECK(!device->user_code.empty() && device->user_code.size() <= 64);
    } else {
        FUZZ_CHECK(!has_control(device.error()));
    }
    return 0;
}
