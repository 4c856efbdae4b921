// The picker's report as a preview page sends it: what reads as a Pick crops a snapshot
// to an image that lies inside it (or fails with one of the two crop texts), and its text
// cut to 500 scalar values is a prefix of it of at most 500 of them.
#include "fuzz.hpp"

#include "preview/picker_plugin.hpp"

#include "core/json_read.hpp"
#include "core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = core::json::parse(kf_fuzz::text_of(data, size));
    if (!value) return 0;
    auto pick = core::json::read<preview::Pick>(*value);
    if (!pick) {
        FUZZ_CHECK(!pick.error().message.empty());
        return 0;
    }
    const std::string cut = preview::first_scalars(pick->text, preview::pick_text_limit);
    FUZZ_CHECK(std::string_view(pick->text).starts_with(cut));
    FUZZ_CHECK(core::utf8::is_valid(cut));
    preview::RgbaImage snapshot{std::vector<std::uint8_t>(64 * 48 * 4, 1), 64, 48};
    auto cropped = preview::crop_to(std::move(snapshot), pick->rect, pick->viewport.width, pick->viewport.height,
                                    preview::pick_margin);
    if (!cropped) {
        FUZZ_CHECK(cropped.error() == "the page reported no viewport" ||
                   cropped.error() == "the element is outside the visible page");
        return 0;
    }
    FUZZ_CHECK(cropped->width >= 1 && cropped->width <= 64 && cropped->height >= 1 && cropped->height <= 48);
    FUZZ_CHECK(cropped->pixels.size() == std::size_t{cropped->width} * cropped->height * 4);
    auto fitted = preview::fit(std::move(*cropped), 16);
    FUZZ_CHECK(std::max(fitted.width, fitted.height) <= 16 && fitted.width >= 1 && fitted.height >= 1);
    return 0;
}
