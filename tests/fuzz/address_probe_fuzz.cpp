// The relay's address-probe messages, as any sender on the network may shape them: a
// request or answer that parses is exactly what the encoder writes for what was read.
#include "fuzz.hpp"

#include "p2p/address_probe.hpp"

#include <algorithm>

namespace ap = p2p::address_probe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    if (auto answer = ap::parse_answer(in)) {
        const auto again = ap::encode_answer(answer->id, answer->observed);
        FUZZ_CHECK(size == again.size() && std::equal(again.begin(), again.end(), data));
        FUZZ_CHECK(answer->observed.port() != 0 && !answer->observed.address().is_unspecified());
    }
    if (auto id = ap::parse_request(in)) {
        const auto again = ap::encode_request(*id);
        FUZZ_CHECK(size == again.size() && std::equal(again.begin(), again.end(), data));
    }
    return 0;
}
