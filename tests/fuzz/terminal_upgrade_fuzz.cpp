// A terminal stream's upgrade over a link whose daemon sends the input in random chunks:
// the link gets exactly the request lines; an opened stream's result is the "result" of
// the line with id 2 that ends where the handed-over bytes begin, and reading the stream
// on (whole or in random exact pieces, as the frame reader does) gives every byte behind
// that line and no other; a refusal is one of the link's texts or the daemon's answer.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "terminal/stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace {

struct UpgradeChunkReader final : gw_net::ByteReader {
    std::string_view bytes;
    std::minstd_rand random;
    UpgradeChunkReader(std::string_view b, std::uint32_t seed) : bytes(b), random(seed + 1) {}
    asio::awaitable<gw_net::IoResult> read_some(asio::mutable_buffer buffer) override {
        std::size_t n = std::min({bytes.size(), buffer.size(), std::size_t(1 + random() % 700)});
        std::memcpy(buffer.data(), bytes.data(), n);
        bytes.remove_prefix(n);
        co_return gw_net::IoResult{std::error_code{}, n};
    }
};

struct RecordingWriter final : gw_net::ByteWriter {
    std::string* out;
    explicit RecordingWriter(std::string* o) : out(o) {}
    asio::awaitable<gw_net::IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
        if (buffers.empty()) co_return gw_net::IoResult{std::error_code{}, 0};
        // One byte short of a whole buffer at a time, so that partial writes are taken.
        std::size_t n = std::max<std::size_t>(1, buffers[0].size() / 2);
        out->append(static_cast<const char*>(buffers[0].data()), n);
        co_return gw_net::IoResult{std::error_code{}, n};
    }
};

using UpgradeOutcome = std::expected<terminal::OpenedStream, terminal::LinkRefusal>;

// GCC 12 cannot build string-literal arguments into a coroutine's frame: the request
// comes in from the caller.
asio::awaitable<void> run(terminal::Link link, std::string method, nlohmann::json params, std::optional<UpgradeOutcome>& out,
                          std::string& after, std::size_t& short_piece, bool pieces, std::uint32_t seed) {
    out = co_await terminal::upgrade_on(std::move(link), std::move(method), std::move(params));
    if (!*out) co_return;
    auto& reader = (*out)->read;
    std::minstd_rand random(seed);
    std::vector<char> piece(512);
    for (;;) {
        if (pieces) {
            std::size_t want = 1 + random() % piece.size();
            std::error_code ec = co_await reader.read_exact(asio::buffer(piece.data(), want));
            if (ec) {
                // The stream ended inside this piece: what it had of it is not counted.
                FUZZ_CHECK(ec == terminal::early_eof());
                short_piece = want;
                co_return;
            }
            after.append(piece.data(), want);
        } else {
            auto [ec, n] = co_await reader.read_some(asio::buffer(piece.data(), piece.size()));
            if (ec || n == 0) co_return;
            after.append(piece.data(), n);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    const std::uint8_t choice = steer.byte();
    const std::uint32_t seed = steer.u16();
    std::string_view bytes = steer.rest();

    gateway::ConnectTarget target = gateway::LocalTarget{};
    if (choice % 3 == 1) target = gateway::P2pTarget{.token = "tok-1"};
    if (choice % 3 == 2) target = gateway::P2pTarget{};

    std::string written;
    terminal::Link link{gw_net::BoxedReader(std::make_unique<UpgradeChunkReader>(bytes, seed)),
                        gw_net::BoxedWriter(std::make_unique<RecordingWriter>(&written)), nullptr, target};
    asio::io_context io;
    std::optional<UpgradeOutcome> out;
    std::string after;
    std::size_t short_piece = 0;
    asio::co_spawn(io, run(std::move(link), "pty.attach", nlohmann::json{{"session_id", "s-1"}}, out, after, short_piece, choice & 0x80, seed), asio::detached);
    io.run();
    FUZZ_CHECK(out.has_value());
    FUZZ_CHECK(written ==
               terminal::upgrade_lines(target, "pty.attach", nlohmann::json{{"session_id", "s-1"}}));

    if (*out) {
        // The reply line ends at the line feed just before the handed-over bytes; with
        // exact pieces the final short piece (under `short_piece` bytes) is not in `after`.
        FUZZ_CHECK(after.size() < bytes.size());
        auto reply_ends_at = [&](std::size_t end) {
            if (bytes[end] != '\n' || !bytes.substr(end + 1).starts_with(after)) return false;
            std::size_t begin = end == 0 ? std::string_view::npos : bytes.rfind('\n', end - 1);
            begin = begin == std::string_view::npos ? 0 : begin + 1;
            auto line = core::json::parse(bytes.substr(begin, end - begin));
            return line && line->is_object() && line->value("id", nlohmann::json()) == 2 &&
                   !line->contains("error") && (*out)->result == line->value("result", nlohmann::json(nullptr));
        };
        bool found = false;
        for (std::size_t lost = 0; lost < std::max<std::size_t>(short_piece, 1) && !found; ++lost) {
            if (after.size() + lost >= bytes.size()) break;
            found = reply_ends_at(bytes.size() - after.size() - lost - 1);
        }
        FUZZ_CHECK(found);
    } else {
        const auto& refused = out->error();
        if (refused.link_failure) {
            FUZZ_CHECK(!refused.refusal.code.has_value());
            const std::string& m = refused.refusal.message;
            FUZZ_CHECK(m == "the gateway closed the connection" || m == "the gateway's reply is too long");
            if (m == "the gateway's reply is too long") FUZZ_CHECK(bytes.size() > 1'048'576);
        } else {
            FUZZ_CHECK(!refused.refusal.message.empty());
        }
    }
    return 0;
}
