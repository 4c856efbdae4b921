// Glob patterns over whole strings, as the command authority matches window and webview
// labels and the opener matches URLs: '*' any run of characters (also none, slashes and
// colons included), '?' one character, '[...]' a character class ("[!...]" or "[^...]"
// negated, "a-z" ranges), every other character itself; case-sensitive.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace authority {

struct GlobError {
    std::string message;
};

class GlobPattern {
public:
    // Compiles the pattern; fails on an unclosed or empty character class or a range
    // written backwards.
    [[nodiscard]] static std::expected<GlobPattern, GlobError> parse(std::string_view text);

    // Whether the whole of `text` matches (byte for byte).
    bool matches(std::string_view text) const;

    const std::string& text() const { return m_text; }
    bool operator==(const GlobPattern& other) const { return m_text == other.m_text; }

private:
    struct Token {
        enum class Kind : unsigned char { literal, any_one, any_run, char_class } kind;
        char literal = 0;
        bool negated = false;
        std::vector<std::pair<unsigned char, unsigned char>> ranges;
    };
    bool class_matches(const Token& token, unsigned char c) const;

    std::string m_text;
    std::vector<Token> m_tokens;
};

} // namespace authority
