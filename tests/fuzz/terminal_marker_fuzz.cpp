// The marker waits of the push through a terminal over output that arrives in frames of
// random sizes (some of another kind between them, the stream ending or the shell
// exiting at the end): the waits for "GW1:" to "GW5:" in turn answer what one search of
// all the output so far answers, in the same order, however the output is cut, and end
// the same way.
#include "fuzz.hpp"

#include "push_gw/push_gw.hpp"

#include "core/utf8.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstring>
#include <expected>
#include <random>
#include <string>
#include <vector>

namespace {

struct MarkerChunkReader final : gw_net::ByteReader {
    std::string bytes;
    std::minstd_rand random;
    MarkerChunkReader(std::string b, std::uint32_t seed) : bytes(std::move(b)), random(seed + 7) {}
    asio::awaitable<gw_net::IoResult> read_some(asio::mutable_buffer buffer) override {
        std::size_t n = std::min({bytes.size(), buffer.size(), std::size_t(1 + random() % 700)});
        std::memcpy(buffer.data(), bytes.data(), n);
        bytes.erase(0, n);
        co_return gw_net::IoResult{std::error_code{}, n};
    }
};

std::string marker_frame(std::uint8_t kind, std::string_view payload) {
    std::string out(5, '\0');
    out[0] = static_cast<char>(kind);
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
    out += payload;
    return out;
}

const char* const k_markers[] = {"GW1:", "GW2", "GW3:", "GW4:", "GW5:"};

// The waits as one search of all the output so far, after each frame.
std::vector<std::expected<std::string, std::string>> searched(const std::vector<std::string>& payloads, bool exits) {
    std::vector<std::expected<std::string, std::string>> out;
    std::string buffer;
    std::size_t next = 0;
    for (const char* marker : k_markers) {
        for (;;) {
            const auto at = buffer.find(marker);
            const auto nl = at == std::string::npos ? std::string::npos : buffer.find('\n', at + std::strlen(marker));
            if (nl != std::string::npos) {
                std::string answer = core::utf8::lossy(std::string_view(buffer).substr(at + std::strlen(marker),
                                                                                      nl - at - std::strlen(marker)));
                while (!answer.empty() && answer.back() == '\r') answer.pop_back();
                buffer.erase(0, nl + 1);
                out.emplace_back(std::move(answer));
                break;
            }
            if (next == payloads.size()) {
                out.emplace_back(std::unexpected(std::string(exits ? "the terminal on that machine closed (the shell exited)"
                                                                   : "the terminal on that machine closed (early eof)")));
                return out;
            }
            buffer += payloads[next++];
        }
    }
    return out;
}

asio::awaitable<void> waits(push_gw::Term& term, std::vector<std::expected<std::string, std::string>>& out) {
    for (const char* marker : k_markers) {
        auto answer = co_await term.until(marker);
        const bool failed = !answer.has_value();
        out.push_back(std::move(answer));
        if (failed) co_return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    const std::uint8_t flags = steer.byte();
    const std::uint32_t seed = steer.u16();
    std::string_view text = steer.rest();

    // The output cut into data frames of 1 to 64 bytes, with skipped frames between some.
    std::minstd_rand random(seed + 1);
    std::vector<std::string> payloads;
    std::string stream;
    while (!text.empty()) {
        const std::size_t n = std::min(text.size(), std::size_t(1 + random() % 64));
        payloads.emplace_back(text.substr(0, n));
        stream += marker_frame(0, text.substr(0, n));
        text.remove_prefix(n);
        if ((flags & 2) && random() % 5 == 0) stream += marker_frame(3, "skipped");
    }
    const bool exits = flags & 1;
    if (exits) stream += marker_frame(2, std::string(4, '\0'));

    terminal::OpenedStream opened;
    opened.read = terminal::BufferedReader(gw_net::BoxedReader(std::make_unique<MarkerChunkReader>(stream, seed)), {});
    push_gw::Term term(std::move(opened), gateway::steady_clock(), std::chrono::seconds(60));
    std::vector<std::expected<std::string, std::string>> got;
    asio::io_context io;
    asio::co_spawn(io, waits(term, got), asio::detached);
    io.run();
    FUZZ_CHECK(got == searched(payloads, exits));
    return 0;
}
