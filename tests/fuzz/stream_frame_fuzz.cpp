// Stream frames: the input is a run of frames as a gateway stream carries them; each
// head read from it, cut out and encoded again gives the same bytes, and no frame is
// taken beyond the bytes that arrived.
#include "fuzz.hpp"

#include "gw_protocol/stream.hpp"

#include <algorithm>
#include <span>

namespace stream = gw_protocol::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    while (in.size() >= stream::k_header_size) {
        auto head = stream::read_header(in.first<stream::k_header_size>());
        std::array<std::uint8_t, stream::k_header_size> written{};
        stream::write_header(written, head.kind, head.length);
        FUZZ_CHECK(std::equal(written.begin(), written.end(), in.begin()));
        if (head.length > in.size() - stream::k_header_size) break;  // the rest has not arrived
        auto payload = in.subspan(stream::k_header_size, head.length);
        auto frame = stream::encode(head.kind, payload);
        FUZZ_CHECK(frame.size() == stream::k_header_size + head.length);
        FUZZ_CHECK(std::equal(frame.begin(), frame.end(), in.begin()));
        in = in.subspan(frame.size());
    }
    return 0;
}
