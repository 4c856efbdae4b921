// Deep links: any text is either refused with a message or classified; an accepted plugin
// or app link written again (segments and query percent-encoded) is accepted as the same
// link, and what was accepted keeps within the grammar's limits.
#include "fuzz.hpp"
#include "link_text.hpp"

#include "gw_protocol/deep_link.hpp"

#include <array>

namespace dl = gw_protocol::deep_link;

namespace {

// Either scheme is accepted on input, but the rewritten links below always use the first, so the
// equality checks also require that a parsed record does not depend on its scheme.
constexpr std::array<std::string_view, 2> k_schemes = {"kestrafin", "kestrafin-dev"};

// The plugin id goes in unencoded, which relies on the caller having checked it with is_plugin_id.
// Segments are encoded one by one so that the slashes joining them stay literal.
std::string link_text(const dl::DeepLink& link) {
    std::string out = "kestrafin://plugin/" + link.plugin_id;
    for (const auto& segment : link.segments) out += "/" + kf_fuzz::percent_encode(segment);
    if (!link.query.empty()) out += "?" + kf_fuzz::query_text(link.query);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto parsed = dl::parse(text, k_schemes);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().message.empty());
        return 0;
    }
    // This bound covers every accepted kind; plugin links must also meet their own limit below.
    FUZZ_CHECK(text.size() <= dl::k_max_provider_link_bytes);

    if (auto* link = std::get_if<dl::DeepLink>(&*parsed)) {
        FUZZ_CHECK(text.size() <= dl::k_max_link_bytes);
        FUZZ_CHECK(dl::is_plugin_id(link->plugin_id));
        FUZZ_CHECK(link->segments.size() <= dl::k_max_segments);
        FUZZ_CHECK(link->query.size() <= dl::k_max_query_params);
        for (const auto& segment : link->segments) FUZZ_CHECK(dl::check_segment(segment).has_value());
        for (const auto& [key, value] : link->query) FUZZ_CHECK(!key.empty());

        std::string again = link_text(*link);
        // Encoding can lengthen a link, since one escaped byte becomes three characters, so a link
        // accepted near the limit may be rewritten past it and is then not parsed again.
        if (again.size() <= dl::k_max_link_bytes) {
            auto reparsed = dl::parse(again, k_schemes);
            FUZZ_CHECK(reparsed.has_value());
            FUZZ_CHECK(std::holds_alternative<dl::DeepLink>(*reparsed));
            FUZZ_CHECK(std::get<dl::DeepLink>(*reparsed) == *link);
        }
    } else if (auto* app = std::get_if<dl::AppLink>(&*parsed)) {
        for (char c : app->host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        // Only the host is written back, so equality means the record keeps nothing else from the
        // text.
        auto reparsed = dl::parse("kestrafin://" + app->host, k_schemes);
        FUZZ_CHECK(reparsed.has_value());
        FUZZ_CHECK(std::holds_alternative<dl::AppLink>(*reparsed));
        FUZZ_CHECK(std::get<dl::AppLink>(*reparsed) == *app);
    } else {
        // std::get throws if the variant holds any other kind, which also ends the run as a
        // failure.
        FUZZ_CHECK(std::get<dl::ProviderAddLink>(*parsed).query.contains("id"));
    }
    return 0;
}
