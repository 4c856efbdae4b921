// POSIX single-quote quoting with an expandable home prefix.
#include "provision/quote.hpp"

namespace provision {
namespace {

std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // A backslash means nothing inside single quotes, so the quote is closed, an escaped
            // one added and a new one opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

} // namespace

std::string sh_quote(std::string_view word) {
    constexpr std::string_view home = "$HOME/";
    // The slash stands between the two quoted parts, so "$HOME/" alone gives "$HOME"/''.
    if (word.starts_with(home)) return "\"$HOME\"/" + single_quoted(word.substr(home.size()));
    return single_quoted(word);
}

} // namespace provision
