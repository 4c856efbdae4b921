// Codec bodies; each is one linear pass with one allocation of the output's size.
#include "pairing_codec.hpp"

#include <fmt/format.h>

namespace gw_protocol::detail {
namespace {

// Turns bytes into unpadded base64url text and back, and unpadded base32 text into bytes. Both
// decoders check every symbol before they build any output, so their second pass can use the
// symbol values without looking for -1. That pass shifts the values into an accumulator and takes
// a byte off its top whenever eight bits are ready. Failures come back as text with an offset,
// except for the base64url length error.
constexpr char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

int b32_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

} // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() / 3) * 4 + 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += k_b64[(v >> 18) & 63];
        out += k_b64[(v >> 12) & 63];
        out += k_b64[(v >> 6) & 63];
        out += k_b64[v & 63];
    }
    // One or two bytes may be left; they give two or three symbols, with the missing low bits as
    // zero. The single byte 0xFF gives the values 63 and 48, which is "_w".
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += k_b64[(v >> 18) & 63];
        out += k_b64[(v >> 12) & 63];
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += k_b64[(v >> 18) & 63];
        out += k_b64[(v >> 12) & 63];
        out += k_b64[(v >> 6) & 63];
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (b64_value(c) < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    // A lone symbol carries six bits, too few for a byte. Remainders of 2 and 3 give one and two
    // bytes.
    if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Clears the bits just written, so that after the loop acc holds nothing but the
            // unused trailing bits.
            acc &= (1u << bits) - 1;
        }
    }
    // Refusing non-zero leftovers leaves one accepted text per byte string: "_w" decodes to 0xFF,
    // while "_x" leaves a 1 in acc and fails at offset 1.
    if (bits > 0 && acc != 0) {
        std::size_t last = text.size() - 1;
        return std::unexpected(
            fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base32_decode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (b32_value(static_cast<unsigned char>(text[i])) < 0) return std::unexpected(fmt::format("invalid symbol at {}", i));
    }
    // Unpadded base32 leaves 0, 2, 4, 5 or 7 symbols in the last group.
    std::size_t tail = text.size() % 8;
    // The offset reported is the start of the incomplete group: 11 symbols have a tail of 3 and
    // give offset 8.
    if (tail == 1 || tail == 3 || tail == 6) {
        return std::unexpected(fmt::format("invalid length at {}", text.size() - tail));
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    std::uint64_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        acc = (acc << 5) | static_cast<std::uint64_t>(b32_value(static_cast<unsigned char>(text[i])));
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (std::uint64_t{1} << bits) - 1;
        }
    }
    if (bits > 0 && acc != 0) return std::unexpected(fmt::format("non-zero trailing bits at {}", text.size() - 1));
    return out;
}

} // namespace gw_protocol::detail
