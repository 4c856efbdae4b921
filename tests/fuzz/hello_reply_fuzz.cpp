// The handshake's wait for its reply, over the daemon's lines as they arrive in random
// chunks: it ends with the reply object of the awaited id or one of its failure texts,
// never reads past the stream's end, and every line with a method before the reply is
// emitted as an event whose params are the raw text of that line's params.
#include "fuzz.hpp"
#include "scripted_stream.hpp"

#include "core/json_read.hpp"
#include "gateway/frame.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <random>
#include <vector>

namespace {

using Outcome = std::expected<nlohmann::json, std::string>;

// A coroutine of its own: GCC 12 cannot emit two coroutine lambdas inside an extern "C"
// function.
asio::awaitable<void> wait(gw_protocol::BoundedLines<kf_fuzz::ScriptedStream&>& lines,
                           std::vector<gateway::GwEventPayload>& events, std::uint64_t awaited,
                           std::optional<Outcome>& out) {
    out = co_await gateway::wait_for_reply(
        lines, [&](gateway::GwEventPayload event) { events.push_back(std::move(event)); }, "host-1", awaited);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    std::uint64_t awaited = steer.byte() % 4;
    std::size_t limit = 16 + steer.u16() % 4096;
    std::uint32_t seed = steer.u16();
    std::string_view bytes = steer.rest();

    asio::io_context io;
    kf_fuzz::ScriptedStream stream{io.get_executor(), bytes, {}};
    std::minstd_rand random(seed + 1);
    for (std::size_t left = bytes.size(); left > 0;) {
        std::size_t chunk = 1 + random() % 64;
        stream.chunks.push_back(chunk);
        left -= std::min(left, chunk);
    }
    gw_protocol::BoundedLines<kf_fuzz::ScriptedStream&> lines(stream, 1 + random() % 128, limit);

    std::vector<gateway::GwEventPayload> events;
    std::optional<Outcome> out;
    asio::co_spawn(io, wait(lines, events, awaited, out), asio::detached);
    io.run();
    FUZZ_CHECK(out.has_value());

    for (const auto& event : events) {
        FUZZ_CHECK(event.host_id == "host-1");
        FUZZ_CHECK(core::json::parse(event.params.text).has_value());
        FUZZ_CHECK(core::json::parse(event.json()).has_value());
    }
    if (*out) {
        FUZZ_CHECK((*out)->is_object());
        auto id = (*out)->find("id");
        FUZZ_CHECK(id != (*out)->end() && id->is_number_unsigned() && id->get<std::uint64_t>() == awaited);
    } else {
        const std::string& text = out->error();
        FUZZ_CHECK(text == "connection closed during hello" || text.starts_with("read error during hello: ") ||
                   text.find("undecodable answer: ") != std::string::npos);
        if (text == "connection closed during hello") FUZZ_CHECK(stream.bytes.empty());
    }
    return 0;
}
