// The site's machine list body and the account machine cache file: a cache that reads is
// written again by cache_file_text and reads the same (and writes the same bytes); a list
// that reads is written again as objects and reads the same; a refusal has its reason.
#include "fuzz.hpp"

#include "machines/cache.hpp"
#include "machines/records.hpp"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

json object_of(const machines::WireMachines& list) {
    json out = {{"machines", json::array()}};
    for (const auto& m : list.machines) {
        json one = {{"id", m.id}, {"relays", m.relays}, {"online", m.online}};
        one["label"] = m.label ? json(*m.label) : json(nullptr);
        one["last_seen_at_ms"] = m.last_seen_at_ms ? json(*m.last_seen_at_ms) : json(nullptr);
        out["machines"].push_back(std::move(one));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);

    auto list = machines::parse_wire_machines(text);
    if (list) {
        auto again = machines::parse_wire_machines(object_of(*list).dump());
        FUZZ_CHECK(again.has_value() && *again == *list);
    } else {
        FUZZ_CHECK(!list.error().text().empty());
    }

    auto cache = machines::parse_cache_file(text);
    if (cache) {
        auto written = machines::cache_file_text(*cache);
        // Only text that is not UTF-8 fails to be written, and the reader takes none.
        FUZZ_CHECK(written.has_value());
        FUZZ_CHECK(!written->ends_with('\n'));
        auto again = machines::parse_cache_file(*written);
        FUZZ_CHECK(again.has_value() && *again == *cache);
        FUZZ_CHECK(machines::cache_file_text(*again) == written);
    } else {
        FUZZ_CHECK(!cache.error().text().empty());
    }
    return 0;
}
