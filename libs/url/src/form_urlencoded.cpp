// The form-urlencoded serializer, byte by byte, and its parser.
#include "url/form_urlencoded.hpp"

#include <core/hex.hpp>
#include <core/utf8.hpp>

namespace url {
namespace {

// Takes an unsigned char so that bytes from 0x80 up compare as 128 to 255, match no range and end
// up percent-encoded.
bool kept_as_is(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

// Decodes in one pass and never looks at its own output again, so "%2B" gives a plus sign and
// "%2541" gives "%41", not "A".
std::string decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // The bound needs two characters after the "%", so "100%" and "5%4" keep theirs as
            // written.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && core::hex_value(text[i + 1]) >= 0 &&
                   core::hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(core::hex_value(text[i + 1]) * 16 + core::hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // The UTF-8 repair has to wait until all bytes are joined, because one character may span
    // several escapes: "%C3%A9" is a single letter.
    return core::utf8::lossy(out);
}

} // namespace

void form_urlencoded_append(std::string& out, std::string_view bytes) {
    constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (kept_as_is(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
}

std::string form_urlencoded_serialize(std::span<const FormPair> pairs) {
    std::string out;
    for (const FormPair& pair : pairs) {
        // Every pair writes at least its "=", so `out` is empty only before the first pair, even
        // when names and values are empty.
        if (!out.empty()) out += '&';
        form_urlencoded_append(out, pair.first);
        out += '=';
        form_urlencoded_append(out, pair.second);
    }
    return out;
}

} // namespace url

namespace url {

std::vector<FormPair> form_urlencoded_parse(std::string_view text) {
    std::vector<FormPair> pairs;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        // Splitting happens on the raw text, before decoding, so an escaped "%26" or "%3D" stays
        // part of a name or value.
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        std::string name = decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

} // namespace url
