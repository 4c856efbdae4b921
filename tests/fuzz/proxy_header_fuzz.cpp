// The proxy socket's header, read from `gw ssh-proxy`'s bytes as they arrive in random
// chunks: the reader takes at most the first line within its 4096-byte window, accepts
// only a whole UTF-8 line holding a JSON object with "v" 1 and a string "host_id" (and
// then gives exactly that id), refuses everything else with one of its reply texts, and
// hands every byte behind the header line on, in order, before anything read later.
// Chunked reads give what one whole read gives.
#include "fuzz.hpp"

#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "editor/proxy.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>

namespace {

using Header = std::expected<std::string, std::string>;

// Hands out the bytes in the given chunk sizes (each also cut to the reader's buffer),
// then end of stream.
class ProxyChunkReader final : public gw_net::ByteReader {
public:
    ProxyChunkReader(std::string_view bytes, std::deque<std::size_t> chunks) : m_bytes(bytes), m_chunks(std::move(chunks)) {}
    asio::awaitable<gw_net::IoResult> read_some(asio::mutable_buffer out) override {
        if (m_bytes.empty()) co_return gw_net::IoResult{asio::error::eof, 0};
        std::size_t n = m_bytes.size();
        if (!m_chunks.empty()) {
            n = std::min(n, m_chunks.front());
            m_chunks.pop_front();
        }
        n = std::min(n, out.size());
        std::memcpy(out.data(), m_bytes.data(), n);
        m_bytes.remove_prefix(n);
        co_return gw_net::IoResult{std::error_code{}, n};
    }

private:
    std::string_view m_bytes;
    std::deque<std::size_t> m_chunks;
};

struct Outcome {
    std::optional<Header> header;
    std::string behind;  // what the reader gave after the header, to the end of stream
};

// A coroutine of its own: GCC 12 cannot emit coroutine lambdas inside an extern "C"
// function.
asio::awaitable<void> read_all(editor::proxy::ClientReader& reader, Outcome& out) {
    out.header = co_await editor::proxy::read_header(reader, std::chrono::hours(1));
    std::vector<char> buf(97);  // not the reader's buffer size: reads cut across it
    for (;;) {
        auto [ec, n] = co_await reader.read_some(asio::buffer(buf));
        if (ec || n == 0) break;
        out.behind.append(buf.data(), n);
    }
}

Outcome run(std::string_view bytes, std::deque<std::size_t> chunks) {
    asio::io_context io;
    editor::proxy::ClientReader reader(gw_net::BoxedReader(std::make_unique<ProxyChunkReader>(bytes, std::move(chunks))));
    Outcome out;
    asio::co_spawn(io, read_all(reader, out), asio::detached);
    io.run();
    return out;
}

bool is_refusal(const std::string& text) {
    return text == "bad header from gw ssh-proxy" ||
           text == "this gw ssh-proxy speaks another version; update Kestrafin" ||
           text == "reading the header: stream did not contain valid UTF-8";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    std::uint32_t seed = steer.u16();
    std::string_view bytes = steer.rest();

    std::minstd_rand random(seed + 1);
    std::deque<std::size_t> chunks;
    for (std::size_t left = bytes.size(); left > 0;) {
        std::size_t chunk = 1 + random() % 5000;
        chunks.push_back(chunk);
        left -= std::min(left, chunk);
    }
    Outcome chunked = run(bytes, chunks);
    Outcome whole = run(bytes, {});
    FUZZ_CHECK(chunked.header.has_value() && whole.header.has_value());
    FUZZ_CHECK(*chunked.header == *whole.header);
    FUZZ_CHECK(chunked.behind == whole.behind);

    // The header is the first line, cut at the window.
    const std::size_t feed = bytes.find('\n');
    const std::size_t taken =
        std::min(feed == std::string_view::npos ? bytes.size() : feed + 1, editor::proxy::k_header_window);
    const std::string_view line = bytes.substr(0, taken);
    FUZZ_CHECK(chunked.behind == bytes.substr(taken));

    const Header& header = *chunked.header;
    if (header) {
        FUZZ_CHECK(line.ends_with('\n'));
        FUZZ_CHECK(core::utf8::is_valid(line));
        std::string_view text = line;
        const std::string_view space = " \t\r\n\v\f";
        text.remove_prefix(std::min(text.size(), text.find_first_not_of(space)));
        text.remove_suffix(text.size() - (text.find_last_not_of(space) + 1));
        auto value = core::json::parse(text);
        FUZZ_CHECK(value && value->is_object());
        auto v = value->find("v");
        FUZZ_CHECK(v != value->end() && v->is_number_integer() && v->get<std::int64_t>() == 1);
        auto id = value->find("host_id");
        FUZZ_CHECK(id != value->end() && id->is_string() && id->get<std::string>() == *header);
    } else {
        FUZZ_CHECK(is_refusal(header.error()));
        if (!core::utf8::is_valid(line))
            FUZZ_CHECK(header.error() == "reading the header: stream did not contain valid UTF-8");
        else if (!line.ends_with('\n'))
            FUZZ_CHECK(header.error() == "bad header from gw ssh-proxy");
    }
    return 0;
}
