// Provider-add links: what the reader accepts always names an id, and reading is
// idempotent: the accepted parameters written again as a link are accepted as the same
// parameters (values already trimmed, cut and normalised stay as they are).
#include "fuzz.hpp"
#include "link_text.hpp"

#include "gw_protocol/deep_link.hpp"

namespace dl = gw_protocol::deep_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    // The path after "provider/", as the link reader hands it over.
    auto parsed = dl::parse_provider_add(text);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().message.empty());
        return 0;
    }
    auto id = parsed->query.find("id");
    FUZZ_CHECK(id != parsed->query.end() && !id->second.empty());

    std::string again = "add?" + kf_fuzz::query_text(parsed->query);
    auto reparsed = dl::parse_provider_add(again);
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK(*reparsed == *parsed);
    return 0;
}
