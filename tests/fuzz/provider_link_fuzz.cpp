// Provider-add links: what the reader accepts always names an id, and reading is
// idempotent: the accepted parameters written again as a link are accepted as the same
// parameters (values already trimmed, cut and normalised stay as they are; a name cut
// to its limit is trimmed once more).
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
    // The name is trimmed before it is cut to its byte limit, so a cut may end in white
    // space that the second reading trims; every other value reads back unchanged.
    dl::ProviderAddLink expected = *parsed;
    if (auto name = expected.query.find("name"); name != expected.query.end())
        name->second = dl::text::trim_white_space(name->second);
    if (!reparsed || *reparsed != expected) {
        for (const auto& [key, value] : parsed->query) std::fprintf(stderr, "first:  %s=%s\n", key.c_str(), value.c_str());
        if (!reparsed) std::fprintf(stderr, "again:  refused: %s\n", reparsed.error().message.c_str());
        else
            for (const auto& [key, value] : reparsed->query)
                std::fprintf(stderr, "again:  %s=%s\n", key.c_str(), value.c_str());
    }
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK(*reparsed == expected);
    return 0;
}
