// "backend.json": a text that reads is written again by the program's own writer and
// reads back to the same record; resolving a read record never fails, and every value it
// keeps from the file is a normalised URL.
#include "fuzz.hpp"

#include "backend/backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto file = backend::parse_file(text);
    if (!file) {
        FUZZ_CHECK(!file.error().message.empty());
        return 0;
    }
    auto again = backend::parse_file(backend::file_text(*file));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *file);

    auto config = backend::resolve_all(*file);
    for (const auto* value : {&config.site_origin, &config.relay_url}) {
        FUZZ_CHECK(!value->value.empty());
        if (value->source == backend::ValueSource::saved) FUZZ_CHECK(value->value.find("://") != std::string::npos);
    }
    if (config.site_origin.source == backend::ValueSource::saved) {
        auto normal = backend::normalize("site origin", config.site_origin.value);
        FUZZ_CHECK(normal.has_value() && *normal == config.site_origin.value);
    }
    return 0;
}
