// What a preview page hands back to the browser agent: the text of an evaluation, read
// by decode, then the page script's answer, read by answer. decode fails only for blank
// text and gives a JSON string's content or compact JSON text back; answer fails only
// with the codes and texts it may use, and what it accepts as {"ok": v} gives v.
#include "fuzz.hpp"

#include "preview/agent/answers.hpp"

#include "core/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = preview::agent::decode(text);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().code == -32000);
        FUZZ_CHECK(decoded.error().message == preview::agent::no_answer_text);
    } else if (!text.empty() && *decoded != text) {
        // A decoded JSON value that is not a string reads back as JSON. (Text given back as
        // it came, unreadable or nested too deep, passes trivially: the harness does not
        // read a deep nesting into a tree a second time.)
        auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && !parsed.is_string())
            FUZZ_CHECK(!nlohmann::ordered_json::parse(*decoded, nullptr, false).is_discarded());
    }
    auto read = preview::agent::answer(text);
    auto strict = core::json::parse(text);
    if (!strict) {
        FUZZ_CHECK(!read);
        FUZZ_CHECK(read.error().code == -32000 && read.error().message == preview::agent::unreadable_text);
        return 0;
    }
    if (!read) {
        FUZZ_CHECK(strict->is_object() && strict->contains("error"));
        FUZZ_CHECK(read.error().data.is_null());
        return 0;
    }
    if (strict->is_object() && strict->contains("ok")) FUZZ_CHECK(*read == (*strict)["ok"]);
    else FUZZ_CHECK(read->is_null());
    return 0;
}
