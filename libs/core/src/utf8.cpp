// UTF-8 sequence inspection, the vectorised whole-run check and the lossy decoding (see
// the header).
#include "core/utf8.hpp"

#include <simdjson.h>

namespace core::utf8 {

Sequence inspect(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    unsigned char b = s[0];
    if (b < 0x80) return {1, 0, false};
    // The sequence length and the allowed range of its second byte, which rules out
    // overlong forms, surrogates and code points above U+10FFFF.
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        width = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        width = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {0, 0, false};
    }
    for (std::size_t good = 1; good < width; ++good) {
        if (good >= n) return {0, good, true};
        unsigned char c = s[good];
        if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) return {0, good, false};
    }
    return {width, 0, false};
}

bool is_valid(std::string_view bytes) {
    // simdjson picks the widest kernel this processor has at run time.
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::optional<Fault> first_fault(std::string_view bytes) {
    if (is_valid(bytes)) return std::nullopt;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto seq = inspect(bytes.substr(i));
        if (seq.width != 0) {
            i += seq.width;
            continue;
        }
        // A byte that can lead nothing is bad alone; a sequence broken by a wrong byte is
        // bad up to that byte; one cut short by the end of input is incomplete.
        if (seq.valid_prefix == 0) return Fault{i, 1};
        if (seq.truncated) return Fault{i, std::nullopt};
        return Fault{i, seq.valid_prefix};
    }
    return std::nullopt;
}

std::string lossy(std::string_view bytes) {
    if (is_valid(bytes)) return std::string(bytes);
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto seq = inspect(bytes.substr(i));
        if (seq.width != 0) {
            out.append(bytes.substr(i, seq.width));
            i += seq.width;
        } else {
            out.append(replacement);
            i += seq.valid_prefix == 0 ? 1 : seq.valid_prefix;
        }
    }
    return out;
}

} // namespace core::utf8
