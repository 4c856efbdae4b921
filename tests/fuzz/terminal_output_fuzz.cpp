// The output side of a terminal's pump over a daemon stream that arrives in random chunks
// (part of it already read behind the upgrade reply): the messages the page gets and the
// end are those of a plain decoding of the frames, with a page that may go away after
// some messages.
#include "fuzz.hpp"

#include "core/io_error.hpp"
#include "terminal/terminal_manager.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Holds a view of the fuzz input, not a copy, so the input must outlive the reader. Each read
// gives 1 to 9000 bytes, capped by the buffer and by what is left; once nothing is left it gives 0
// bytes with no error, which is how the stream ends here.
struct OutputChunkReader final : gw_net::ByteReader {
    std::string_view bytes;
    std::minstd_rand random;
    OutputChunkReader(std::string_view b, std::uint32_t seed) : bytes(b), random(seed + 1) {}
    asio::awaitable<gw_net::IoResult> read_some(asio::mutable_buffer buffer) override {
        std::size_t n = std::min({bytes.size(), buffer.size(), std::size_t(1 + random() % 9000)});
        std::memcpy(buffer.data(), bytes.data(), n);
        bytes.remove_prefix(n);
        co_return gw_net::IoResult{std::error_code{}, n};
    }
};

// Each message as text: "B:" and the bytes, or "J:" and the JSON text.
struct Page final : terminal::OutputChannel {
    std::vector<std::string> got;
    std::size_t room;
    explicit Page(std::size_t r) : room(r) {}
    // A message refused because `room` is used up is not recorded, so `got` holds just what the
    // page accepted; with a room of 0 even the first is refused.
    bool send_bytes(std::vector<std::uint8_t> bytes) override {
        if (got.size() >= room) return false;
        got.push_back("B:" + std::string(bytes.begin(), bytes.end()));
        return true;
    }
    bool send_json_text(std::string text) override {
        if (got.size() >= room) return false;
        got.push_back("J:" + text);
        return true;
    }
};

// Big-endian; the caller must have checked that `s` holds `n` bytes, and `n` up to 4 fits the
// result.
std::uint32_t be(std::string_view s, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(s[i]);
    return v;
}

// The plain decoding.
terminal::EndReason expected(std::string_view s, std::size_t room, std::vector<std::string>& got) {
    const std::string lost = "connection to the machine was lost (" + core::io_error_text(terminal::early_eof()) + ")";
    for (;;) {
        if (s.size() < 5) return terminal::EndReason::closed(lost);
        const auto kind = static_cast<std::uint8_t>(s[0]);
        const std::uint32_t length = be(s.substr(1), 4);
        // Judged from the head alone, before asking whether the payload arrived: an over-long
        // frame is corrupt, not a lost connection, even when the stream stops right behind its
        // head.
        if (length > terminal::k_max_frame) return terminal::EndReason::closed("the terminal stream is corrupt");
        if (s.size() - 5 < length) return terminal::EndReason::closed(lost);
        std::string_view payload = s.substr(5, length);
        s.remove_prefix(5 + length);
        std::optional<std::string> message;
        if (kind == terminal::k_kind_data) message = "B:" + std::string(payload);
        // An exit ends the decoding without looking at `room`, so a full page still gets the exit
        // status. With another length the frame is skipped, like an unknown kind.
        if (kind == terminal::k_kind_exit && length == 4) return terminal::EndReason::exit(be(payload, 4));
        // Two 16-bit numbers: payload 00 50 00 18 gives cols 80 and rows 24.
        if (kind == terminal::k_kind_restore && length == 4)
            message = "J:{\"type\":\"restore\",\"cols\":" + std::to_string(be(payload, 2)) +
                      ",\"rows\":" + std::to_string(be(payload.substr(2), 2)) + "}";
        if (kind == terminal::k_kind_ready && length == 0) message = "J:{\"type\":\"ready\"}";
        if (message) {
            // A page that went away is noticed only when a message is due: with room 2 the third
            // message ends it, while skipped frames before that pass.
            if (got.size() >= room) return terminal::EndReason::closed("the window went away");
            got.push_back(std::move(*message));
        }
    }
}

asio::awaitable<void> pump(terminal::BufferedReader& read, Page& page, std::optional<terminal::EndReason>& out) {
    out = co_await terminal::pump_output(read, page);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    const std::size_t room = steer.byte();
    const std::uint32_t seed = steer.u16();
    std::string_view bytes = steer.rest();
    // The remainder runs from 0 to the full size, so all or none may be read ahead: 10 bytes and
    // seed 25 give 25 % 11 = 3 bytes buffered and 7 left for the reader.
    const std::size_t leading = bytes.empty() ? 0 : seed % (bytes.size() + 1);

    terminal::BufferedReader read(gw_net::BoxedReader(std::make_unique<OutputChunkReader>(bytes.substr(leading), seed)),
                                  std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + leading));
    Page page(room);
    std::optional<terminal::EndReason> out;
    asio::io_context io;
    // The coroutine keeps references to these locals, so they must live until `run` returns.
    asio::co_spawn(io, pump(read, page, out), asio::detached);
    io.run();
    // Still empty if the pump never finished or threw, since `detached` drops an exception; it
    // must be checked before `*out` below.
    FUZZ_CHECK(out.has_value());

    std::vector<std::string> want;
    const terminal::EndReason end = expected(bytes, room, want);
    FUZZ_CHECK(*out == end);
    FUZZ_CHECK(page.got == want);
    return 0;
}
