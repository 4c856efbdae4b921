#include <gw_oauth/redactor.hpp>

#include <url/form_urlencoded.hpp>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <utility>

#include <immintrin.h>

namespace gw_oauth {

// An Aho–Corasick automaton unrolled into a full transition table over byte classes: bytes
// that appear in no pattern share one class, so the table stays small for the alphabets
// secrets and their encodings use. Each state also knows the length of the longest pattern
// that ends there; every other match ending at the same byte lies inside that one, so it is
// all the masking needs.
//
// A state is the offset of its row in `rows`: the row holds that length, then the offset of
// the next state for each class. Following an edge is one add and one load.
//
// Most text holds no secret, and walking the table byte by byte costs a dependent load per
// byte. So a prefilter first finds where a pattern may start, 32 bytes at a time: every
// pattern is at least `min_secret_bytes` long, and its first three bytes fall into one of
// eight buckets; for each of those three positions and each nibble of a byte, a table says
// which buckets allow it (the fingerprint matching of Hyperscan's "Teddy"). The automaton
// runs from the root at each such place until it is back at the root, where no match is
// under way, and the scan goes on from there.
struct Redactor::Automaton {
    std::array<std::uint8_t, 256> byte_class{};
    std::vector<std::uint32_t> rows;
    // Per position of the first three bytes: the buckets that allow each low and each high
    // nibble there.
    struct Nibbles {
        std::array<std::uint8_t, 16> low{};
        std::array<std::uint8_t, 16> high{};
    };
    std::array<Nibbles, 3> start{};

    // Whether a pattern may start with these three bytes.
    bool may_start(const unsigned char* p) const {
        std::uint8_t b = 0xff;
        for (std::size_t j = 0; j < 3; ++j) b &= start[j].low[p[j] & 15] & start[j].high[p[j] >> 4];
        return b != 0;
    }
};

namespace {

std::string base64(std::string_view bytes, int variant) {
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::vector<std::string> patterns_of(std::vector<std::string> secrets) {
    std::vector<std::string> patterns;
    for (auto& secret : secrets) {
        if (secret.size() < Redactor::min_secret_bytes) continue;
        patterns.push_back(base64(secret, sodium_base64_VARIANT_ORIGINAL));
        patterns.push_back(base64(secret, sodium_base64_VARIANT_ORIGINAL_NO_PADDING));
        patterns.push_back(base64(secret, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
        std::string form;
        url::form_urlencoded_append(form, secret);
        if (form != secret) patterns.push_back(std::move(form));
        patterns.push_back(std::move(secret));
    }
    std::ranges::sort(patterns);
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    return patterns;
}

std::shared_ptr<const Redactor::Automaton> compile(const std::vector<std::string>& patterns) {
    auto a = std::make_shared<Redactor::Automaton>();

    // Byte classes: one per byte that occurs in a pattern, class 0 for all the others.
    std::size_t k = 1;
    for (const auto& p : patterns)
        for (unsigned char c : p)
            if (a->byte_class[c] == 0) a->byte_class[c] = static_cast<std::uint8_t>(k++);

    // The trie, with 0 meaning "no edge" (the root is never a child).
    std::vector<std::uint32_t> trie(k, 0);
    std::vector<std::uint32_t> depth{0};
    std::vector<bool> terminal{false};
    for (const auto& p : patterns) {
        std::uint32_t s = 0;
        for (unsigned char c : p) {
            const std::size_t edge = s * k + a->byte_class[c];
            if (trie[edge] == 0) {
                trie[edge] = static_cast<std::uint32_t>(depth.size());
                depth.push_back(depth[s] + 1);
                terminal.push_back(false);
                trie.resize(trie.size() + k, 0);
            }
            s = trie[edge];
        }
        terminal[s] = true;
    }

    // Breadth first: failure links fold into the table, and the longest match of a state is
    // its own pattern or else its failure state's longest.
    const std::size_t states = depth.size();
    std::vector<std::uint32_t> next(states * k, 0);
    std::vector<std::uint32_t> longest(states, 0);
    std::vector<std::uint32_t> fail(states, 0);
    std::deque<std::uint32_t> queue;
    for (std::size_t c = 0; c < k; ++c) {
        if (auto child = trie[c]; child != 0) {
            next[c] = child;
            queue.push_back(child);
        }
    }
    while (!queue.empty()) {
        const auto s = queue.front();
        queue.pop_front();
        longest[s] = terminal[s] ? depth[s] : longest[fail[s]];
        for (std::size_t c = 0; c < k; ++c) {
            const auto child = trie[s * k + c];
            if (child != 0) {
                fail[child] = next[fail[s] * k + c];
                next[s * k + c] = child;
                queue.push_back(child);
            } else {
                next[s * k + c] = next[fail[s] * k + c];
            }
        }
    }

    // The prefilter's buckets: the patterns' distinct first three bytes, in sorted order, in
    // eight runs of about equal size, so that prefixes alike share a bucket.
    std::vector<std::string> prefixes;
    for (const auto& p : patterns) prefixes.push_back(p.substr(0, 3));
    std::ranges::sort(prefixes);
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const auto bucket = static_cast<std::uint8_t>(1u << (i * 8 / prefixes.size()));
        for (std::size_t j = 0; j < 3; ++j) {
            const auto c = static_cast<unsigned char>(prefixes[i][j]);
            a->start[j].low[c & 15] |= bucket;
            a->start[j].high[c >> 4] |= bucket;
        }
    }

    const std::size_t row = k + 1;
    a->rows.resize(states * row);
    for (std::size_t s = 0; s < states; ++s) {
        a->rows[s * row] = longest[s];
        for (std::size_t c = 0; c < k; ++c) a->rows[s * row + 1 + c] = static_cast<std::uint32_t>(next[s * k + c] * row);
    }
    return a;
}

} // namespace

Redactor Redactor::make(std::vector<std::string> secrets) {
    const auto patterns = patterns_of(std::move(secrets));
    if (patterns.empty()) return Redactor(nullptr);
    return Redactor(compile(patterns));
}

namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Runs the automaton from the root at `from` until it is back at the root, keeping the
// matches; returns where the scan goes on. Matches come in order of their end; a new one
// that starts at or before the end of the spans already kept swallows them (overlapping or
// touching), so the kept spans stay sorted and disjoint.
std::size_t walk(const Redactor::Automaton& a, std::string_view text, std::size_t from, Spans& spans) {
    std::uint32_t state = 0;
    std::size_t i = from;
    do {
        state = a.rows[state + 1 + a.byte_class[static_cast<unsigned char>(text[i])]];
        if (const auto len = a.rows[state]; len != 0) {
            std::size_t start = i + 1 - len;
            const std::size_t end = i + 1;
            while (!spans.empty() && start <= spans.back().second) {
                start = std::min(start, spans.back().first);
                spans.pop_back();
            }
            spans.emplace_back(start, end);
        }
        ++i;
    } while (state != 0 && i < text.size());
    return i;
}

// The places where a pattern may start, from `at` on, 32 at a time: bit k of the result
// for `at + k`. Needs 34 bytes from `at`.
__attribute__((target("avx2"))) std::uint32_t candidates_avx2(const Redactor::Automaton& a, const char* at) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    __m256i all = _mm256_set1_epi8(static_cast<char>(0xff));
    for (std::size_t j = 0; j < 3; ++j) {
        const auto low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.start[j].low.data())));
        const auto high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.start[j].high.data())));
        const auto bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + j));
        const auto lo = _mm256_shuffle_epi8(low, _mm256_and_si256(bytes, nibble));
        const auto hi = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
        all = _mm256_and_si256(all, _mm256_and_si256(lo, hi));
    }
    const auto none = _mm256_cmpeq_epi8(all, _mm256_setzero_si256());
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
}

__attribute__((target("avx2"))) void scan_avx2(const Redactor::Automaton& a, std::string_view text, Spans& spans) {
    // `next`: the first place no walk has seen yet.
    std::size_t next = 0;
    while (next + 34 <= text.size()) {
        const auto bits = candidates_avx2(a, text.data() + next);
        if (bits == 0) {
            next += 32;
            continue;
        }
        next = walk(a, text, next + static_cast<std::size_t>(__builtin_ctz(bits)), spans);
    }
    // The last few places, one at a time.
    while (next + 3 <= text.size()) {
        if (a.may_start(reinterpret_cast<const unsigned char*>(text.data() + next))) {
            next = walk(a, text, next, spans);
        } else {
            ++next;
        }
    }
}

// Without AVX2: the automaton over every byte.
void scan_plain(const Redactor::Automaton& a, std::string_view text, Spans& spans) {
    for (std::size_t i = 0; i < text.size();) i = walk(a, text, i, spans);
}

const bool k_avx2 = __builtin_cpu_supports("avx2");

} // namespace

std::string Redactor::redact(std::string_view text) const {
    if (!automaton_) return std::string(text);
    const auto& a = *automaton_;
    Spans spans;
    if (k_avx2) {
        scan_avx2(a, text, spans);
    } else {
        scan_plain(a, text, spans);
    }
    if (spans.empty()) return std::string(text);

    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const auto& [start, end] : spans) {
        out.append(text.substr(at, start - at));
        out.append(mask);
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

} // namespace gw_oauth
