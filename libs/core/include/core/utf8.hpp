// The one UTF-8 scanner of the program: what stands at the start of a byte run, by the
// well-formedness rules of Unicode (no overlong forms, no surrogates, nothing above
// U+10FFFF). Validators, lossy decoders and the JSON reader and writer all step with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::utf8 {

struct Sequence {
    // Bytes of the well-formed sequence at the start (1 for ASCII); 0 when there is none.
    std::size_t width = 0;
    // When there is none: how many leading bytes could still begin a valid sequence (0 for
    // a byte that can never lead one, else 1 to 3).
    std::size_t valid_prefix = 0;
    // When there is none: whether the input ended while the prefix was still valid.
    bool truncated = false;
};

// Inspects the sequence at the start of `bytes`, which must not be empty.
Sequence inspect(std::string_view bytes);

// Length of the well-formed sequence at the start of `bytes`, or 0.
inline std::size_t sequence_width(std::string_view bytes) { return inspect(bytes).width; }

// Text from bytes: each maximal invalid sequence (the longest prefix that could have
// begun a valid one, or a single byte that cannot) becomes one U+FFFD.
std::string lossy(std::string_view bytes);

} // namespace core::utf8
