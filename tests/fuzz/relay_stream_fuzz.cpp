// What a client sends a relay, as anyone who reaches the relay may shape it: the upgrade
// request's head (found within its 8,192 bytes, read into a start line and header fields,
// the Upgrade header into its tokens), then frames taken as they arrive in pieces (the
// first steering byte sets the piece size), each the same as a plain read of the bytes,
// and an over-long frame refused exactly when its length says so.
#include "fuzz.hpp"

#include "p2p/relay_protocol.hpp"

#include <gw_protocol/stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace rp = p2p::relay_protocol;

namespace {

bool trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

void check_head(std::string_view text) {
    auto head = rp::parse_head(text);
    if (!head) {
        FUZZ_CHECK(head.error() == "malformed HTTP head" || head.error() == "malformed header line");
        return;
    }
    FUZZ_CHECK(!head->start_line.empty());
    FUZZ_CHECK(head->start_line.find("\r\n") == std::string::npos);
    for (const auto& [name, value] : head->headers) {
        FUZZ_CHECK(!name.empty() && trimmed(name) && name.find(':') == std::string::npos);
        FUZZ_CHECK(name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos);
        FUZZ_CHECK(trimmed(value));
        FUZZ_CHECK(head->header(name).has_value());
    }
    if (auto upgrade = head->header("Upgrade")) {
        for (const auto& token : rp::upgrade_tokens(*upgrade)) {
            FUZZ_CHECK(!token.empty() && trimmed(token) && token.find(',') == std::string::npos);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    const std::size_t piece = 1 + steer.byte();
    const auto rest = steer.rest();
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());

    // The head: the relay looks for its end within the first 8,192 bytes only.
    const auto window = in.first(std::min(in.size(), rp::k_max_head));
    const auto end = rp::head_end(window);
    if (!end) return 0;
    FUZZ_CHECK(*end >= 4 && *end <= window.size());
    FUZZ_CHECK(std::memcmp(window.data() + *end - 4, "\r\n\r\n", 4) == 0);
    FUZZ_CHECK(!rp::head_end(window.first(*end - 1)));  // the first blank line ends it
    check_head({reinterpret_cast<const char*>(window.data()), *end});

    // The frames: what came with the head, then the rest in pieces.
    const auto frames = in.subspan(*end);
    rp::FrameBuffer buffer;
    std::size_t fed = std::min(frames.size(), piece);
    buffer.append(frames.first(fed));
    std::size_t at = 0;  // where the plain read of the bytes is
    for (;;) {
        auto frame = buffer.next();
        const std::size_t left = fed - at;
        std::optional<gw_protocol::stream::Header> plain;
        if (left >= rp::k_header_size) {
            plain = gw_protocol::stream::read_header(frames.subspan(at).first<rp::k_header_size>());
        }
        if (!frame) {
            FUZZ_CHECK(plain && plain->length > rp::k_max_payload);
            FUZZ_CHECK(frame.error() == fmt::format("frame of {} bytes is over the limit", plain->length));
            return 0;  // the relay closes the connection
        }
        if (*frame) {
            FUZZ_CHECK(plain && left >= rp::k_header_size + plain->length);
            FUZZ_CHECK(static_cast<std::uint8_t>((*frame)->kind) == plain->kind);
            FUZZ_CHECK((*frame)->payload.size() == plain->length);
            FUZZ_CHECK(std::equal((*frame)->payload.begin(), (*frame)->payload.end(),
                                  frames.begin() + static_cast<std::ptrdiff_t>(at + rp::k_header_size)));
            at += rp::k_header_size + plain->length;
            continue;
        }
        // More bytes are needed.
        FUZZ_CHECK(!plain || left < rp::k_header_size + plain->length);
        FUZZ_CHECK(buffer.buffered() == left);
        if (fed == frames.size()) return 0;
        auto room = buffer.prepare();
        FUZZ_CHECK(room.size() >= rp::k_header_size + rp::k_max_payload);
        const std::size_t n = std::min({room.size(), piece, frames.size() - fed});
        std::memcpy(room.data(), frames.data() + fed, n);
        buffer.commit(n);
        fed += n;
    }
}
