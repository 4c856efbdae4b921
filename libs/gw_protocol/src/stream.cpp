// Stream frame encoder: one allocation of exactly the frame's size.
#include "gw_protocol/stream.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gw_protocol::stream {

// Frames a payload as one kind byte, four length bytes with the most significant first, and then
// the payload. encode builds a whole frame through write_header, and read_header takes apart the
// header alone. A length of 258 is written as 00 00 01 02.
void write_header(std::span<std::uint8_t, k_header_size> out, std::uint8_t kind, std::uint32_t length) {
    out[0] = kind;
    out[1] = static_cast<std::uint8_t>(length >> 24);
    out[2] = static_cast<std::uint8_t>(length >> 16);
    out[3] = static_cast<std::uint8_t>(length >> 8);
    out[4] = static_cast<std::uint8_t>(length);
}

Header read_header(std::span<const std::uint8_t, k_header_size> in) {
    return {in[0], static_cast<std::uint32_t>(in[1]) << 24 | static_cast<std::uint32_t>(in[2]) << 16 |
                       static_cast<std::uint32_t>(in[3]) << 8 | in[4]};
}

std::vector<std::uint8_t> encode(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    // The length field has 32 bits. The cast below would cut a larger size and the header would
    // lie about the payload, so the program ends instead.
    if (payload.size() > 0xFFFFFFFFull) {
        std::fputs("a stream frame is under 4 GiB\n", stderr);
        std::abort();
    }
    const auto len = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> out(k_header_size + payload.size());
    write_header(std::span<std::uint8_t, k_header_size>(out.data(), k_header_size), kind, len);
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(out.data() + k_header_size, payload.data(), payload.size());
    return out;
}

} // namespace gw_protocol::stream
