// The base64 encoder and its canonical decoder.
#include "core/base64.hpp"

#include <array>

namespace core::base64 {
namespace {

// Turns bytes into padded base64 and back, accepting only the spelling the encoder itself would
// produce. A symbol's position in this alphabet is its six-bit value, and the decoder's table is
// derived from it at compile time. Decoding checks symbols and padding first, then the length, and
// only then gathers bits, so the table lookups there cannot meet a -1.
constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> k_values = [] {
    std::array<std::int8_t, 256> values{};
    // -1 marks a byte outside the alphabet, '=' among them.
    values.fill(-1);
    for (std::size_t i = 0; i < k_alphabet.size(); ++i) values[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}();

std::string invalid_byte(unsigned char byte, std::size_t offset) {
    return "invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset);
}

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four symbols: `Man` is 0x4D616E, giving 19, 22, 5,
        // 46, so `TWFu`.
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += k_alphabet[v >> 18 & 63];
        out += k_alphabet[v >> 12 & 63];
        out += k_alphabet[v >> 6 & 63];
        out += k_alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing low bytes stay zero: a lone `M` gives 19 and 16, so `TQ==`.
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
        out += k_alphabet[v >> 18 & 63];
        out += k_alphabet[v >> 12 & 63];
        out += rest == 2 ? k_alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    // Characters outside the alphabet are reported first, wherever they stand.
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            ++padding;
            continue;
        }
        // A symbol after padding puts the blame on the first '=': `TQ=A` reports byte 61 at offset
        // 2.
        if (k_values[c] < 0 || padding > 0) return std::unexpected(invalid_byte(padding > 0 ? '=' : c, padding > 0 ? i - padding : i));
    }
    if (padding > 2) return std::unexpected(invalid_byte('=', text.size() - padding));
    if (text.size() % 4 != 0) {
        if (padding > 0) return std::unexpected(std::string("invalid padding"));
        return std::unexpected("invalid length " + std::to_string(text.size()));
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t symbols = text.size() - padding;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        acc = acc << 6 | static_cast<std::uint32_t>(k_values[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps only the bits not yet written out. For `TQ==`, 0x4D0 yields the byte 0x4D and
            // leaves four zero bits.
            acc &= (1u << bits) - 1;
        }
    }
    if (bits >= 6) return std::unexpected(invalid_byte('=', symbols));  // a lone symbol in its quad
    // Leftover bits must be zero, or several texts would decode to the same bytes: `TR==` leaves 1
    // and is refused at offset 1.
    if (acc != 0) {
        const std::size_t last = symbols - 1;
        return std::unexpected("invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                               ", offset " + std::to_string(last));
    }
    return out;
}

} // namespace core::base64
