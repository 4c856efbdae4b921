// The "update-bucket" file: a value that reads is below 100 and its decimal text (with the
// white space and "+" the reader allows around it) reads back to the same bucket.
#include "fuzz.hpp"

#include "rollout/rollout.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = kf_fuzz::text_of(data, size);
    auto bucket = rollout::bucket::parse(text);
    if (!bucket) return 0;
    FUZZ_CHECK(*bucket < 100);
    std::string decimal = std::to_string(*bucket);
    FUZZ_CHECK(rollout::bucket::parse(decimal) == bucket);
    FUZZ_CHECK(rollout::bucket::parse(" +" + decimal + "\n") == bucket);
    return 0;
}
