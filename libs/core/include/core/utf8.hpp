// The one UTF-8 scanner of the program: what stands at the start of a byte run, by the
// well-formedness rules of Unicode (no overlong forms, no surrogates, nothing above
// U+10FFFF), a fast whole-run check, the place of the first fault, and a lossy decoding.
// Validators, lossy decoders and the JSON reader and writer all step with it.
#pragma once

#include <cstddef>
#include <optional>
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

// Whether all of `bytes` is well-formed UTF-8. Vectorised: several bytes per cycle, so it
// may run over whole frames and files.
bool is_valid(std::string_view bytes);

// The first fault of a run: the bytes before `index` are well-formed; the bad sequence is
// `length` bytes long (1 to 3, the longest prefix that could have begun a sequence), or
// has no length when the input ends inside a sequence that was still valid.
struct Fault {
    std::size_t index = 0;
    std::optional<std::size_t> length;
    bool operator==(const Fault&) const = default;
};

// The first fault of `bytes`, or nothing when it is well-formed. Checks the whole run
// with `is_valid` first and steps sequence by sequence only to place a fault.
std::optional<Fault> first_fault(std::string_view bytes);

// `bytes` with every ill-formed part replaced by U+FFFD (one replacement for each longest
// prefix that could have begun a sequence, or for a byte that begins none). Well-formed
// input comes back unchanged.
std::string lossy(std::string_view bytes);

} // namespace core::utf8
