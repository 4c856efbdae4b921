// The body of a hand-off take answered 200: whatever the site sends, the outcome is a code
// exactly when the body is a JSON object with a string "code", and the page's object is
// valid JSON with "state" first.
#include "fuzz.hpp"

#include "oauth_handoff/oauth_handoff.hpp"

#include <core/json_read.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body = kf_fuzz::text_of(data, size);
    oauth_handoff::Taken taken = oauth_handoff::taken_of_body(body);
    auto value = core::json::parse(body);
    const bool has_code = value && value->is_object() && value->contains("code") && (*value)["code"].is_string();
    FUZZ_CHECK(std::holds_alternative<oauth_handoff::Taken::Code>(taken.outcome) == has_code);
    FUZZ_CHECK(!std::holds_alternative<oauth_handoff::Taken::Pending>(taken.outcome));

    core::json::Writer w;
    oauth_handoff::write_json(w, taken);
    auto text = std::move(w).finish();
    if (!text) return 0;  // a text that is not UTF-8 cannot come from the strict reader
    auto written = core::json::parse(*text);
    FUZZ_CHECK(written && written->is_object());
    FUZZ_CHECK(text->starts_with(R"({"state":")"));
    return 0;
}
