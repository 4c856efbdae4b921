// The records of declared connections read from outside text: the page's connection spec
// and a stored token record. What reads writes back to a text that reads to the same
// record; a spec's binding takes its connection spec's hosts; a marked value of arbitrary text never
// opens under a key it was not sealed with, and a sealed one opens to what was sealed.
#include "fuzz.hpp"

#include "at_rest/protector.hpp"
#include "gw_oauth/records.hpp"

#include <core/json_read.hpp>

#include <string>

namespace json = core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    at_rest::Key key;
    key.fill(7);
    FUZZ_CHECK(!at_rest::Protector::open(key, at_rest::FileKind::plugin_connections, "p", "e", text) ||
               at_rest::Protector::is_marked(text));
    const std::string sealed = at_rest::Protector::seal(key, at_rest::FileKind::plugin_secrets, "p", "e", text);
    FUZZ_CHECK(at_rest::Protector::open(key, at_rest::FileKind::plugin_secrets, "p", "e", sealed) == std::string(text));

    auto value = json::parse(text, {json::DuplicateKeys::refuse});
    if (!value) return 0;
    if (auto record = gw_oauth::read_token_record(*value)) {
        FUZZ_CHECK(!record->secrets().empty());
        auto again = json::parse(gw_oauth::to_json(*record).dump());
        FUZZ_CHECK(again.has_value());
        auto back = gw_oauth::read_token_record(*again);
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(*back == *record);
        auto status = record->status(1000);
        FUZZ_CHECK(!status.contains("accessToken"));
    } else {
        FUZZ_CHECK(!record.error().message.empty());
    }
    if (auto spec = gw_oauth::read_connection_spec(*value)) {
        FUZZ_CHECK(spec->binding().hosts == spec->hosts);
        FUZZ_CHECK((spec->kind.oauth2() != nullptr) != (spec->kind.api_key() != nullptr));
    } else {
        FUZZ_CHECK(!spec.error().message.empty());
    }
    return 0;
}
