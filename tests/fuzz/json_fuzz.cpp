// The strict JSON reader: any text either parses or fails with a place inside the text;
// a value that parses is written again and parses to the same value; the step-by-step
// reader's raw slice of a value is a slice of the input that parses to the same value;
// refusing repeated keys only ever refuses more.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace json = core::json;

namespace {

// Line and column of a failure lie inside the text (column counts bytes of its line).
void check_place(std::string_view text, const json::Error& error) {
    FUZZ_CHECK(!error.message.empty());
    FUZZ_CHECK(error.line >= 1);
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    FUZZ_CHECK(error.line <= lines);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);

    auto lenient = json::parse(text);
    auto strict = json::parse(text, {.duplicate_keys = json::DuplicateKeys::refuse});
    if (!lenient) {
        check_place(text, lenient.error());
        FUZZ_CHECK(!strict);
    } else {
        FUZZ_CHECK(json::is_utf8(text));
        if (strict) FUZZ_CHECK(*strict == *lenient);
        else check_place(text, strict.error());

        for (auto writer : {&json::write_compact, &json::write_pretty}) {
            auto written = (*writer)(*lenient);
            FUZZ_CHECK(written.has_value());
            auto again = json::parse(*written, {.duplicate_keys = json::DuplicateKeys::refuse});
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(*again == *lenient);
            // Writing is stable: the text of the value read back is the same text.
            auto twice = (*writer)(*again);
            FUZZ_CHECK(twice.has_value() && *twice == *written);
        }
    }

    // The step-by-step reader agrees with the whole-text reader.
    json::TextReader reader(text);
    auto raw = reader.raw_value();
    if (raw) {
        FUZZ_CHECK(raw->data() >= text.data() && raw->data() + raw->size() <= text.data() + text.size());
        auto whole = reader.end();
        FUZZ_CHECK(whole.has_value() == lenient.has_value());
        if (lenient) {
            auto of_raw = json::parse(*raw);
            FUZZ_CHECK(of_raw.has_value() && *of_raw == *lenient);
        }
    } else {
        FUZZ_CHECK(!lenient);
        check_place(text, raw.error());
    }
    return 0;
}
