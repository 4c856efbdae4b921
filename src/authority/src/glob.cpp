// Compiles glob patterns once into tokens and matches them without backtracking blow-up
// (the classic greedy-star walk with one resume point).
#include "authority/glob.hpp"

namespace authority {

// Compiles a glob into a list of tokens and walks text against that list. parse does all the
// syntax checking, so matches works on well-formed tokens and cannot fail. Adjacent stars are
// folded into one token, and a bracket class becomes byte ranges that class_matches tests.
// Matching goes byte by byte, so '?' takes one byte of a multi-byte character.
std::expected<GlobPattern, GlobError> GlobPattern::parse(std::string_view text) {
    GlobPattern p;
    p.m_text = std::string(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        Token t{};
        if (c == '*') {
            // Consecutive stars mean the same as one.
            if (!p.m_tokens.empty() && p.m_tokens.back().kind == Token::Kind::any_run) continue;
            t.kind = Token::Kind::any_run;
        } else if (c == '?') {
            t.kind = Token::Kind::any_one;
        } else if (c == '[') {
            t.kind = Token::Kind::char_class;
            std::size_t j = i + 1;
            if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
                t.negated = true;
                ++j;
            }
            std::size_t first = j;
            // A ']' right after the opening bracket is a member, not the end.
            while (j < text.size() && (text[j] != ']' || j == first)) {
                unsigned char lo = static_cast<unsigned char>(text[j]);
                unsigned char hi = lo;
                // In "[a-c]" j stands on 'a', takes 'c' as the upper end and moves on to the ']'.
                // In "[a-]" the '-' is followed by the closing bracket and so counts as a plain
                // member.
                if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
                    hi = static_cast<unsigned char>(text[j + 2]);
                    if (hi < lo) return std::unexpected(GlobError{"invalid range pattern in `" + p.m_text + "`"});
                    j += 2;
                }
                t.ranges.emplace_back(lo, hi);
                ++j;
            }
            // Running off the end means the class was never closed. "[]" ends here too, because
            // its ']' was taken as a member.
            if (j >= text.size()) return std::unexpected(GlobError{"invalid range pattern in `" + p.m_text + "`"});
            // Leaves i on the closing ']', which the loop's own increment then steps over.
            i = j;
        } else {
            t.kind = Token::Kind::literal;
            t.literal = c;
        }
        p.m_tokens.push_back(std::move(t));
    }
    return p;
}

bool GlobPattern::class_matches(const Token& token, unsigned char c) const {
    bool in = false;
    for (auto [lo, hi] : token.ranges) {
        if (c >= lo && c <= hi) {
            in = true;
            break;
        }
    }
    // Negation flips the result: for "[!a-c]" the byte 'b' is in range and fails, while 'd'
    // passes.
    return in != token.negated;
}

bool GlobPattern::matches(std::string_view text) const {
    std::size_t t = 0, s = 0;
    std::size_t star_t = std::string_view::npos, star_s = 0;
    while (s < text.size()) {
        if (t < m_tokens.size()) {
            const Token& tok = m_tokens[t];
            unsigned char c = static_cast<unsigned char>(text[s]);
            bool ok = false;
            switch (tok.kind) {
            case Token::Kind::any_run:
                // The star first takes nothing; its token and text position are kept as the place
                // to resume from.
                star_t = t++;
                star_s = s;
                continue;
            case Token::Kind::any_one: ok = true; break;
            case Token::Kind::literal: ok = static_cast<unsigned char>(tok.literal) == c; break;
            case Token::Kind::char_class: ok = class_matches(tok, c); break;
            }
            if (ok) {
                ++t;
                ++s;
                continue;
            }
        }
        // On a mismatch the latest star takes one more byte and the walk retries behind it. For
        // "a*b" on "aab" the star starts empty at position 1, 'a' is not 'b', so it swallows that
        // byte and 'b' matches at position 2. Without a star there is nothing to retry.
        if (star_t == std::string_view::npos) return false;
        t = star_t + 1;
        s = ++star_s;
    }
    while (t < m_tokens.size() && m_tokens[t].kind == Token::Kind::any_run) ++t;
    return t == m_tokens.size();
}

} // namespace authority
