// Writes links back out for the round-trip checks of the link targets.
#pragma once

#include <string>
#include <string_view>

namespace kf_fuzz {

// Every byte except the unreserved ones as "%XX".
inline std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// "k=v&k=v" of a map, keys and values percent-encoded.
template <class Map>
std::string query_text(const Map& query) {
    std::string out;
    for (const auto& [key, value] : query) {
        if (!out.empty()) out.push_back('&');
        out += percent_encode(key) + "=" + percent_encode(value);
    }
    return out;
}

} // namespace kf_fuzz
