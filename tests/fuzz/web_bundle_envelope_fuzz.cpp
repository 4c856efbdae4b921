// The web-bundle envelope and what it carries: any body either reads as an envelope or
// fails with a text; verification of any envelope under a fixed key ends in one of its
// prefixed texts or in the manifest bytes; base64 that decodes encodes back to the same
// text; any manifest text reads or fails, and a manifest that reads writes a listing that
// reads back to it.
#include "fuzz.hpp"

#include "core/base64.hpp"
#include "web_update/manifest.hpp"

namespace {

// A fixed, well-formed minisign key (an arbitrary Ed25519 point; nothing verifies under it).
constexpr std::string_view k_key = "RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico";

bool has_prefix(const std::string& text) {
    for (std::string_view p : {"manifest: ", "signature: ", "updater pubkey: ", "web bundle signature check failed: "})
        if (text.starts_with(p)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);

    if (auto decoded = core::base64::decode(text)) {
        FUZZ_CHECK(core::base64::encode(*decoded) == text);
    } else {
        FUZZ_CHECK(!decoded.error().empty());
    }

    if (auto envelope = web_update::read_envelope(text)) {
        auto verified = web_update::verify(k_key, *envelope);
        if (!verified) FUZZ_CHECK(has_prefix(verified.error()));
    }

    if (auto manifest = web_update::read_manifest(text)) {
        auto listing = web_update::listing_json(*manifest);
        FUZZ_CHECK(listing.has_value());  // times read from JSON are never before the epoch
        auto back = web_update::read_manifest(*listing);
        FUZZ_CHECK(back && *back == *manifest);
    }
    return 0;
}
