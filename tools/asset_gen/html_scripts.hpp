// Finds the inline script elements of an HTML page (script elements without a "src"
// attribute) and returns their text content in document order, for the page's CSP hashes.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace asset_gen {

namespace detail {

// Only text is lowered, so word must be given in lower case. A word that would run past the end
// does not match.
inline bool iequal_at(std::string_view text, std::size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
    return true;
}

inline std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
    for (std::size_t i = from; i + word.size() <= text.size(); ++i)
        if (iequal_at(text, i, word)) return i;
    return std::string_view::npos;
}

// The whitespace of HTML, which leaves out the vertical tab that std::isspace accepts.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Parses the attributes of a start tag from `pos` (just after the tag name) to its ">".
// Returns the position after ">" and whether a "src" attribute was present.
inline std::size_t scan_attributes(std::string_view text, std::size_t pos, bool& has_src) {
    has_src = false;
    while (pos < text.size()) {
        while (pos < text.size() && (is_space(text[pos]) || text[pos] == '/')) ++pos;
        if (pos >= text.size()) break;
        if (text[pos] == '>') return pos + 1;
        std::size_t name_start = pos;
        while (pos < text.size() && !is_space(text[pos]) && text[pos] != '=' && text[pos] != '>' && text[pos] != '/')
            ++pos;
        std::string name;
        for (std::size_t i = name_start; i < pos; ++i) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
        // The whole name is compared, so "SRC" counts and "data-src" does not.
        if (name == "src") has_src = true;
        while (pos < text.size() && is_space(text[pos])) ++pos;
        // This also consumes a stray "=" with no name before it, so that each round moves on.
        if (pos < text.size() && text[pos] == '=') {
            ++pos;
            while (pos < text.size() && is_space(text[pos])) ++pos;
            // A quoted value ends at its own kind of quote, so a '>' or "src" inside it neither
            // ends the tag nor counts as an attribute.
            if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
                char q = text[pos++];
                while (pos < text.size() && text[pos] != q) ++pos;
                if (pos < text.size()) ++pos;
            } else {
                while (pos < text.size() && !is_space(text[pos]) && text[pos] != '>') ++pos;
            }
        }
    }
    // An unclosed tag takes the rest of the text.
    return text.size();
}

} // namespace detail

// Script text is copied byte for byte, since a CSP hash covers the exact content. In
// "<script>a</script>" the attributes end at 8 and the closing tag starts at 9, which gives "a";
// an empty inline script gives an empty string.
inline std::vector<std::string> inline_scripts(std::string_view html) {
    using namespace detail;
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < html.size()) {
        std::size_t lt = html.find('<', pos);
        if (lt == std::string_view::npos) break;
        // Scripts inside a comment do not run, so they are not listed; an unclosed comment reaches
        // to the end.
        if (html.compare(lt, 4, "<!--") == 0) {
            std::size_t end = html.find("-->", lt + 4);
            pos = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        // The character after the name must end it, so "<scripts>" is passed over.
        if (iequal_at(html, lt + 1, "script") && lt + 7 < html.size() &&
            (is_space(html[lt + 7]) || html[lt + 7] == '>' || html[lt + 7] == '/')) {
            bool has_src = false;
            std::size_t content = scan_attributes(html, lt + 7, has_src);
            std::size_t close = ifind(html, "</script", content);
            // A script that is never closed runs to the end of the page.
            if (close == std::string_view::npos) close = html.size();
            if (!has_src) out.emplace_back(html.substr(content, close - content));
            // Going on from the closing tag keeps a "<script" written inside the script's own text
            // from being taken for an element.
            pos = close;
            continue;
        }
        pos = lt + 1;
    }
    return out;
}

} // namespace asset_gen
