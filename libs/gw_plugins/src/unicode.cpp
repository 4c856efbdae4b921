// CodePoint stepping over UTF-8 for the manifest checks.
#include "unicode.hpp"

#include "core/unicode.hpp"
#include "core/utf8.hpp"

namespace manifest::unicode {

CodePoint scalar_at(std::string_view s) {
    core::unicode::Scalar c = core::unicode::scalar_at(s);
    return {c.value, c.width};
}

bool is_white_space(char32_t c) { return core::unicode::is_white_space(c); }

// Steps by the width of each scalar, so a two-byte "é" counts once. The loop ends only because a
// width is never 0.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += scalar_at(s.substr(i)).width;
    return n;
}

// Returns a view into the given text, which must outlive it. Text of white space alone gives an
// empty view.
std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto c = scalar_at(s.substr(begin));
        if (!is_white_space(c.value)) break;
        begin += c.width;
    }
    // Scans forward and remembers the end of the last scalar that isn't white space: for " a b "
    // begin is 1, last_kept ends at 4, and "a b" remains.
    std::size_t end = begin, last_kept = begin;
    while (end < s.size()) {
        auto c = scalar_at(s.substr(end));
        end += c.width;
        if (!is_white_space(c.value)) last_kept = end;
    }
    return s.substr(begin, last_kept - begin);
}

bool has_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = scalar_at(s.substr(i));
        if (is_white_space(c.value)) return true;
        i += c.width;
    }
    return false;
}

} // namespace manifest::unicode
