#include <gw_oauth/redactor.hpp>

#include <url/form_urlencoded.hpp>

#include <hs/hs.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <deque>
#include <utility>

#include <immintrin.h>

namespace gw_oauth {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// What a redactor runs over a text: it appends the spans of every match, sorted and with
// the ones that overlap or touch joined. False when the text could not be scanned.
struct Redactor::Matcher {
    virtual ~Matcher() = default;
    virtual bool find(std::string_view text, Spans& spans) const = 0;
};

namespace {

// Keeps `spans` sorted and disjoint as matches come in order of their end: a new one that
// starts at or before the end of the spans already kept swallows them (overlapping or
// touching).
void add_span(Spans& spans, std::size_t start, std::size_t end) {
    while (!spans.empty() && start <= spans.back().second) {
        start = std::min(start, spans.back().first);
        end = std::max(end, spans.back().second);
        spans.pop_back();
    }
    spans.emplace_back(start, end);
}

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
//
// The prefilter is only as good as its buckets are narrow: once the patterns begin in more
// ways than there are buckets, each bucket lets through the nibbles of several prefixes and
// nearly every place of a text becomes a candidate (64 unrelated secrets made it 30 times a
// memcpy). Such sets go to the literal set below instead.
class Table final : public Redactor::Matcher {
public:
    static constexpr std::size_t buckets = 8;

    bool find(std::string_view text, Spans& spans) const override {
        if (s_avx2) {
            scan_avx2(text, spans);
        } else {
            for (std::size_t i = 0; i < text.size();) i = walk(text, i, spans);
        }
        return true;
    }

    // Per position of the first three bytes: the buckets that allow each low and each high
    // nibble there.
    struct Nibbles {
        std::array<std::uint8_t, 16> low{};
        std::array<std::uint8_t, 16> high{};
    };
    using Prefilter = std::array<Nibbles, 3>;

    // The prefilter's buckets: the patterns' distinct first three bytes, in sorted order, in
    // eight runs of about equal size, so that prefixes alike share a bucket.
    static Prefilter prefilter_of(const std::vector<std::string>& patterns);

    // About what share of the places of a text of printable ASCII the prefilter lets
    // through: for each bucket, the share of byte triples all of whose nibbles it allows.
    static double candidate_share(const Prefilter& start);

    static std::shared_ptr<const Table> compile(const std::vector<std::string>& patterns, const Prefilter& start);

private:
    std::array<std::uint8_t, 256> m_byte_class{};
    std::vector<std::uint32_t> m_rows;
    Prefilter m_start{};

    static inline const bool s_avx2 = __builtin_cpu_supports("avx2");

    // Whether a pattern may start with these three bytes.
    bool may_start(const unsigned char* p) const {
        std::uint8_t b = 0xff;
        for (std::size_t j = 0; j < 3; ++j) b &= m_start[j].low[p[j] & 15] & m_start[j].high[p[j] >> 4];
        return b != 0;
    }

    // Runs the automaton from the root at `from` until it is back at the root, keeping the
    // matches; returns where the scan goes on.
    std::size_t walk(std::string_view text, std::size_t from, Spans& spans) const {
        std::uint32_t state = 0;
        std::size_t i = from;
        do {
            state = m_rows[state + 1 + m_byte_class[static_cast<unsigned char>(text[i])]];
            if (const auto len = m_rows[state]; len != 0) add_span(spans, i + 1 - len, i + 1);
            ++i;
        } while (state != 0 && i < text.size());
        return i;
    }

    // The places where a pattern may start, from `at` on, 32 at a time: bit k of the result
    // for `at + k`. Needs 34 bytes from `at`.
    __attribute__((target("avx2"))) std::uint32_t candidates_avx2(const char* at) const {
        const __m256i nibble = _mm256_set1_epi8(0x0f);
        __m256i all = _mm256_set1_epi8(static_cast<char>(0xff));
        for (std::size_t j = 0; j < 3; ++j) {
            const auto low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m_start[j].low.data())));
            const auto high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m_start[j].high.data())));
            const auto bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + j));
            const auto lo = _mm256_shuffle_epi8(low, _mm256_and_si256(bytes, nibble));
            const auto hi = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
            all = _mm256_and_si256(all, _mm256_and_si256(lo, hi));
        }
        const auto none = _mm256_cmpeq_epi8(all, _mm256_setzero_si256());
        return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
    }

    __attribute__((target("avx2"))) void scan_avx2(std::string_view text, Spans& spans) const {
        // `next`: the first place no walk has seen yet.
        std::size_t next = 0;
        while (next + 34 <= text.size()) {
            const auto bits = candidates_avx2(text.data() + next);
            if (bits == 0) {
                next += 32;
                continue;
            }
            next = walk(text, next + static_cast<std::size_t>(__builtin_ctz(bits)), spans);
        }
        // The last few places, one at a time.
        while (next + 3 <= text.size()) {
            if (may_start(reinterpret_cast<const unsigned char*>(text.data() + next))) {
                next = walk(text, next, spans);
            } else {
                ++next;
            }
        }
    }
};

Table::Prefilter Table::prefilter_of(const std::vector<std::string>& patterns) {
    Prefilter start{};
    std::vector<std::string> prefixes;
    for (const auto& p : patterns) prefixes.push_back(p.substr(0, 3));
    std::ranges::sort(prefixes);
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const auto bucket = static_cast<std::uint8_t>(1u << (i * buckets / prefixes.size()));
        for (std::size_t j = 0; j < 3; ++j) {
            const auto c = static_cast<unsigned char>(prefixes[i][j]);
            start[j].low[c & 15] |= bucket;
            start[j].high[c >> 4] |= bucket;
        }
    }
    return start;
}

double Table::candidate_share(const Prefilter& start) {
    constexpr int first = 0x20, last = 0x7e;
    double share = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const auto bit = static_cast<std::uint8_t>(1u << b);
        double p = 1;
        for (std::size_t j = 0; j < 3; ++j) {
            int allowed = 0;
            for (int c = first; c <= last; ++c) allowed += (start[j].low[c & 15] & start[j].high[c >> 4] & bit) != 0;
            p *= double(allowed) / double(last - first + 1);
        }
        share += p;
    }
    return std::min(share, 1.0);
}

std::shared_ptr<const Table> Table::compile(const std::vector<std::string>& patterns, const Prefilter& start) {
    auto a = std::make_shared<Table>();
    a->m_start = start;

    // Byte classes: one per byte that occurs in a pattern, class 0 for all the others.
    std::size_t k = 1;
    for (const auto& p : patterns)
        for (unsigned char c : p)
            if (a->m_byte_class[c] == 0) a->m_byte_class[c] = static_cast<std::uint8_t>(k++);

    // The trie, with 0 meaning "no edge" (the root is never a child).
    std::vector<std::uint32_t> trie(k, 0);
    std::vector<std::uint32_t> depth{0};
    std::vector<bool> terminal{false};
    for (const auto& p : patterns) {
        std::uint32_t s = 0;
        for (unsigned char c : p) {
            const std::size_t edge = s * k + a->m_byte_class[c];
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

    const std::size_t row = k + 1;
    a->m_rows.resize(states * row);
    for (std::size_t s = 0; s < states; ++s) {
        a->m_rows[s * row] = longest[s];
        for (std::size_t c = 0; c < k; ++c) a->m_rows[s * row + 1 + c] = static_cast<std::uint32_t>(next[s * k + c] * row);
    }
    return a;
}

// Every pattern as a literal of one Vectorscan database, whose literal matcher (FDR) keeps
// its speed over hundreds of literals that begin in as many ways. It reports every match
// of every literal by its end; a literal's length gives the start.
class LiteralSet final : public Redactor::Matcher {
public:
    // Null when the library cannot run on this processor or the set does not compile.
    static std::shared_ptr<const LiteralSet> compile(const std::vector<std::string>& patterns) {
        if (hs_valid_platform() != HS_SUCCESS) return nullptr;
        std::vector<const char*> literals;
        std::vector<std::size_t> lengths;
        std::vector<unsigned> ids, flags(patterns.size(), 0);
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            literals.push_back(patterns[i].data());
            lengths.push_back(patterns[i].size());
            ids.push_back(static_cast<unsigned>(i));
        }
        hs_database_t* db = nullptr;
        hs_compile_error_t* error = nullptr;
        if (hs_compile_lit_multi(literals.data(), flags.data(), ids.data(), lengths.data(), static_cast<unsigned>(patterns.size()),
                                 HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
            hs_free_compile_error(error);
            return nullptr;
        }
        auto set = std::make_shared<LiteralSet>();
        set->m_db = db;
        set->m_lengths = std::move(lengths);
        set->m_longest = *std::ranges::max_element(set->m_lengths);
        return set;
    }

    ~LiteralSet() override { hs_free_database(m_db); }

    bool find(std::string_view text, Spans& spans) const override {
        // A scan needs scratch memory sized for its database; each thread keeps one and
        // grows it for the largest database it has met.
        thread_local Scratch scratch;
        if (hs_alloc_scratch(m_db, &scratch.space) != HS_SUCCESS) return false;
        Found found{m_lengths, {}};
        // A scan takes at most UINT_MAX bytes: longer texts go in windows that overlap by
        // the longest literal but one, so that no match falls between two; one found twice
        // merges with itself.
        constexpr std::size_t window = std::size_t{1} << 30;
        for (std::size_t at = 0;;) {
            const auto part = text.substr(at, window);
            found.base = at;
            if (hs_scan(m_db, part.data(), static_cast<unsigned>(part.size()), 0, scratch.space, &on_match, &found) != HS_SUCCESS)
                return false;
            if (at + part.size() >= text.size()) break;
            at += part.size() - (m_longest - 1);
        }
        // Matches come by their end, but those ending at one byte in no set order.
        std::ranges::sort(found.matches, [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
        for (const auto& [start, end] : found.matches) add_span(spans, start, end);
        return true;
    }

private:
    struct Scratch {
        hs_scratch_t* space = nullptr;
        ~Scratch() { hs_free_scratch(space); }
    };
    struct Found {
        const std::vector<std::size_t>& lengths;
        Spans matches;
        std::size_t base = 0;
    };

    static int on_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void* context) {
        auto& found = *static_cast<Found*>(context);
        const auto end = found.base + static_cast<std::size_t>(to);
        found.matches.emplace_back(end - found.lengths[id], end);
        return 0;
    }

    hs_database_t* m_db = nullptr;
    std::vector<std::size_t> m_lengths;
    std::size_t m_longest = 0;
};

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

// The share of a text's places above which the table's walks cost more than the literal
// set's scan: measured over response text, the table kept within a few times a memcpy while
// its prefilter let through one place in a thousand and went to thirty times it at about
// one in two, and each place let through costs a walk of a few nanoseconds where the scan
// spends well under one per byte.
constexpr double k_most_candidates = 1.0 / 32;

} // namespace

Redactor Redactor::make(std::vector<std::string> secrets, Engine engine) {
    const auto patterns = patterns_of(std::move(secrets));
    if (patterns.empty()) return Redactor(nullptr);
    const auto start = Table::prefilter_of(patterns);
    if (engine == Engine::literal_set || (engine == Engine::automatic && Table::candidate_share(start) > k_most_candidates)) {
        // Where the library cannot run, the table still masks every pattern, only slower.
        if (auto set = LiteralSet::compile(patterns)) return Redactor(std::move(set));
    }
    return Redactor(Table::compile(patterns, start));
}

std::string Redactor::redact(std::string_view text) const {
    if (!matcher_) return std::string(text);
    Spans spans;
    if (!matcher_->find(text, spans)) return std::string(mask);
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
