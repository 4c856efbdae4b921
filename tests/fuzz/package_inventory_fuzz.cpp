// A package inventory's text: an accepted inventory, written and read again, is the same
// record, and its written text is a fixed point.
#include "fuzz.hpp"

#include "gw_plugins/pack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto inventory = pack::read_inventory(text);
    if (!inventory) {
        FUZZ_CHECK(!inventory.error().message.empty());
        return 0;
    }
    auto written = pack::write_inventory(*inventory);
    FUZZ_CHECK(written.has_value());
    auto again = pack::read_inventory(*written);
    FUZZ_CHECK(again && *again == *inventory);
    FUZZ_CHECK(*pack::write_inventory(*again) == *written);
    return 0;
}
