// The stored-values key as the desktop's Secret Service hands it back: the secret of our
// item, any text another program may have stored there. It reads as a key only when it is
// the canonical base64 of exactly 32 bytes, and then writing that key gives the same text;
// any 32 bytes written as a key text read back as themselves.
#include "fuzz.hpp"

#include "at_rest/protector.hpp"
#include "core/base64.hpp"

#include <algorithm>

using at_rest::Protector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kf_fuzz::text_of(data, size);
    auto key = Protector::key_of_text(text);
    auto bytes = core::base64::decode(text);
    FUZZ_CHECK(key.has_value() == (bytes && bytes->size() == at_rest::Key{}.size()));
    if (key) FUZZ_CHECK(Protector::key_text(*key) == text);

    if (size >= at_rest::Key{}.size()) {
        at_rest::Key raw;
        std::copy_n(data, raw.size(), raw.begin());
        FUZZ_CHECK(Protector::key_of_text(Protector::key_text(raw)) == raw);
    }
    return 0;
}
