// The endpoints' path messages, as any sender on the network may shape them: a message
// that decodes is, but for its signature, exactly what the encoder writes for what was
// read, and its addresses (a probe's destination, an answer's source, candidates) are
// ones a path may use.
#include "fuzz.hpp"

#include "p2p/path_message.hpp"

#include <algorithm>

namespace pm = p2p::path_message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto key = p2p::SecretKey::from_seed(p2p::SecretKey::Seed{7});
    std::span<const std::uint8_t> in(data, size);
    auto m = pm::decode(in);
    if (!m) return 0;
    FUZZ_CHECK(m->candidates.size() <= pm::k_max_candidates);
    for (const auto& c : m->candidates) FUZZ_CHECK(pm::usable_candidate(c));
    if (m->observed) FUZZ_CHECK(pm::usable_candidate(*m->observed));
    if (m->destination) FUZZ_CHECK(pm::usable_candidate(*m->destination));
    // The address field names a probe's destination or an answer's source, nothing else.
    FUZZ_CHECK(!m->destination || m->kind == pm::Kind::probe);
    FUZZ_CHECK(!m->observed || m->kind == pm::Kind::answer);
    const auto again = pm::encode(*m, key);
    FUZZ_CHECK(again.size() == size);
    FUZZ_CHECK(std::equal(again.begin(), again.end() - 64, data));
    // Signed by another key than the one it names: never opened.
    FUZZ_CHECK(!pm::open(again) || m->sender == key.public_key());
    return 0;
}
