// The scan that the JSON reader and writers share: how many bytes at the start of a
// string's text are printable ASCII other than the quote and the backslash, the bytes
// that go through unchanged in both directions, so that a run of them is copied whole.
// Sixteen bytes a step where the processor has SSE2 (every x86-64 does).
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core::json::detail {

inline bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The length of the longest prefix of the `n` bytes at `p` that are all plain.
inline std::size_t plain_run(const char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Compared as signed bytes, those from 0x80 up are negative, so the one "below
        // the space" test finds them together with the control characters.
        const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        const int mask = _mm_movemask_epi8(stop);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < n && is_plain(static_cast<unsigned char>(p[i]))) ++i;
    return i;
}

} // namespace core::json::detail
