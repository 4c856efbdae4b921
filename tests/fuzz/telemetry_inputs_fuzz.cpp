// The page's and the data directory's inputs to telemetry: "telemetry.json" that reads is
// written again and reads back to the same settings; a page error's stack text gives at
// most one frame per line of its first 50; a scrubbed text stays within 400 characters
// and the ellipsis. The first byte of the input chooses which reader gets the rest.
#include "fuzz.hpp"

#include "telemetry/telemetry.hpp"

#include <core/utf8.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    const int which = steer.byte() % 3;
    std::string_view text = steer.rest();
    if (which == 0) {
        auto settings = telemetry::detail::parse_settings(text);
        if (!settings) {
            FUZZ_CHECK(!settings.error().empty());
            return 0;
        }
        if (!core::utf8::is_valid(settings->install_id)) return 0;
        auto again = telemetry::detail::parse_settings(telemetry::detail::settings_text(*settings));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *settings);
        return 0;
    }
    if (which == 1) {
        const auto frames = telemetry::report_error_lines(text);
        FUZZ_CHECK(frames.size() <= 50);
        for (const auto& frame : frames) FUZZ_CHECK(text.find(frame.filename) != std::string_view::npos);
        return 0;
    }
    static const gw_telemetry::LocalNames names = gw_telemetry::LocalNames::from("/home/builder", "workbox");
    const std::string scrubbed = gw_telemetry::detail::scrub_text(text, names);
    if (core::utf8::is_valid(text)) {
        FUZZ_CHECK(core::utf8::is_valid(scrubbed));
        std::size_t count = 0;
        for (std::size_t i = 0; i < scrubbed.size(); i += core::utf8::sequence_width(std::string_view(scrubbed).substr(i)))
            ++count;
        FUZZ_CHECK(count <= 401);
    }
    return 0;
}
