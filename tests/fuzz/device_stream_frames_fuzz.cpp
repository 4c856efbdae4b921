// A page's device stream body and header: split_frames takes whole frames only, and the
// frames written again give exactly the input; the header reader takes exactly what a
// plain unsigned decimal reading takes.
#include "fuzz.hpp"

#include "device_stream/device_stream_manager.hpp"

#include <charconv>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    if (auto frames = device_stream::split_frames(bytes)) {
        std::string again;
        for (const auto& f : *frames) {
            FUZZ_CHECK(f.payload.size() <= device_stream::k_max_page_payload);
            const auto n = static_cast<std::uint32_t>(f.payload.size());
            again += static_cast<char>(f.kind);
            for (int shift : {24, 16, 8, 0}) again += static_cast<char>(n >> shift);
            again.append(f.payload.begin(), f.payload.end());
        }
        FUZZ_CHECK(again == kf_fuzz::text_of(data, size));
    }
    const std::string_view header = kf_fuzz::text_of(data, size);
    auto id = device_stream::stream_id_of(header);
    std::string_view digits = header.starts_with('+') ? header.substr(1) : header;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool plain = !digits.empty() && digits.front() != '-' && ec == std::errc() && end == digits.data() + digits.size();
    FUZZ_CHECK(id.has_value() == plain);
    if (id) FUZZ_CHECK(*id == value);
    return 0;
}
