// The form-urlencoded serializer, byte by byte.
#include "url/form_urlencoded.hpp"

namespace url {
namespace {

bool kept_as_is(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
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
        if (!out.empty()) out += '&';
        form_urlencoded_append(out, pair.first);
        out += '=';
        form_urlencoded_append(out, pair.second);
    }
    return out;
}

} // namespace url
