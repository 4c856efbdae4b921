// A plugin's standard output as the channel's read loop sees it: the bytes come in chunks
// while host requests wait for answers, and a recording peer takes the notifications.
// Properties: every host request gets exactly one outcome (an answer read from the
// bytes, or the failure at the end of output), a line over the frame limit ends the
// loop with TooLarge, and chunked reads give what one whole read gives. A request whose
// params object repeats a key reaches the peer with those keys named, each a key of the
// params it is served with. Once the output has ended and the channel is let go, the
// target waits for every task it started to end (see run).
//
// The first byte chooses how many host requests wait (0 to 7); the second may insert a
// line of the frame limit's length, one byte shorter or one longer (when it is 1, 2 or 3
// modulo 32), at a place the third and fourth choose; the fifth and sixth seed the chunk
// sizes.
#include "fuzz.hpp"

#include "kestrafin_plugin_host/channel.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kestrafin_plugin_host::Channel;
using kestrafin_plugin_host::Closed;
using kestrafin_plugin_host::Json;
using kestrafin_plugin_host::Reply;

namespace {

using namespace std::chrono_literals;

// Shared by a stream and the test: reads wait until the gate opens.
struct Source {
    std::mutex mutex;
    bool open = false;
    std::string bytes;
    std::size_t taken = 0;  // bytes before this were read (a megabyte line is not moved down per read)
    std::deque<std::size_t> chunks;
    std::vector<std::function<void()>> parked;

    void release() {
        std::vector<std::function<void()>> run;
        {
            std::lock_guard lock(mutex);
            open = true;
            run.swap(parked);
        }
        for (auto& f : run) f();
    }
};

struct GatedStream {
    using executor_type = asio::any_io_executor;
    asio::any_io_executor executor;
    std::shared_ptr<Source> source;

    executor_type get_executor() { return executor; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [src = source, ex = executor, buffers](auto handler) {
                // A completion runs where its handler belongs (the reading task's strand),
                // as a real stream's does, not on the stream's own executor.
                auto hex = asio::get_associated_executor(handler, ex);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto read = [src, hex, buffers, shared] {
                    std::error_code ec;
                    std::size_t n = 0;
                    {
                        std::lock_guard lock(src->mutex);
                        if (src->taken == src->bytes.size()) {
                            ec = asio::error::eof;
                        } else {
                            std::size_t chunk = src->bytes.size() - src->taken;
                            if (!src->chunks.empty()) {
                                chunk = std::min(chunk, src->chunks.front());
                                src->chunks.pop_front();
                            }
                            n = asio::buffer_copy(buffers, asio::buffer(src->bytes.data() + src->taken, chunk));
                            src->taken += n;
                        }
                    }
                    asio::post(hex, [shared, ec, n]() mutable { std::move(*shared)(ec, n); });
                };
                std::unique_lock lock(src->mutex);
                if (!src->open) {
                    src->parked.push_back(read);
                    return;
                }
                lock.unlock();
                read();
            },
            token);
    }
};

// Takes every frame the host writes.
struct Sink {
    std::mutex mutex;
    std::string written;
    std::size_t frames() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n'));
    }
};

struct RecordingWriter {
    using executor_type = asio::any_io_executor;
    asio::any_io_executor executor;
    std::shared_ptr<Sink> sink;

    executor_type get_executor() { return executor; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [s = sink, ex = executor, buffers](auto handler) {
                std::size_t n = 0;
                {
                    std::lock_guard lock(s->mutex);
                    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                        asio::const_buffer b(*it);
                        s->written.append(static_cast<const char*>(b.data()), b.size());
                        n += b.size();
                    }
                }
                auto hex = asio::get_associated_executor(handler, ex);
                asio::post(hex, [h = std::move(handler), n]() mutable { std::move(h)(std::error_code{}, n); });
            },
            token);
    }
};

class RecordingPeer final : public kestrafin_plugin_host::Peer {
public:
    void attach(kestrafin_plugin_host::FrameSender) override {}
    void notification(const std::string& method, const Json& frame) override {
        seen.push_back(method + " " + frame.dump());
    }
    std::string redact_log(std::string text) override { return text; }
    asio::awaitable<kestrafin_plugin_host::Answer> handle_request(std::string, Json params, std::string) override {
        co_return params;
    }
    // Keys named as repeated are keys of the params object the request holds, each once.
    asio::awaitable<kestrafin_plugin_host::Answer> handle_repeated(std::string, Json params, std::string,
                                                                   std::vector<std::string> repeated) override {
        FUZZ_CHECK(!repeated.empty() && params.is_object());
        std::set<std::string> once(repeated.begin(), repeated.end());
        FUZZ_CHECK(once.size() == repeated.size());
        for (const auto& key : repeated) FUZZ_CHECK(params.contains(key));
        co_return Json{{"params", params}, {"repeated", repeated}};
    }
    kestrafin_plugin_host::Calls& calls() override { return m_calls; }
    std::string plugin_id() const override { return "fuzz"; }
    std::uint64_t protocol() const override { return 2; }
    void detach() override { ++detached; }
    void turn_off() override {}

    std::vector<std::string> seen;  // written by the reader task only
    int detached = 0;

private:
    kestrafin_plugin_host::Calls m_calls;
};

std::string describe(const Reply& r) {
    if (!r) return "outer " + r.error().message;
    if (!*r) return "error " + std::string(gw_protocol::name(r->error().kind)) + " " + r->error().message;
    return "result " + r->value().dump();
}

struct Outcome {
    Closed closed;
    std::vector<std::string> notifications;
    std::vector<std::string> replies;  // by host request id, from 1
    bool operator==(const Outcome&) const = default;
};

Outcome run(const std::string& bytes, std::size_t requests, std::deque<std::size_t> chunks) {
    auto source = std::make_shared<Source>();
    source->bytes = bytes;
    source->chunks = std::move(chunks);
    auto sink = std::make_shared<Sink>();
    auto peer = std::make_shared<RecordingPeer>();
    auto started = Channel::start(peer, GatedStream{core::runtime::executor(), source},
                                  RecordingWriter{core::runtime::executor(), sink});
    // One request at a time, so that the n-th request gets id n.
    std::vector<std::future<Reply>> waiting;
    for (std::size_t i = 0; i < requests; ++i) {
        waiting.push_back(asio::co_spawn(core::runtime::executor(),
                                         started.channel->request_meta("m" + std::to_string(i + 1), nullptr, std::nullopt, 600s),
                                         asio::use_future));
        while (sink->frames() < i + 1) std::this_thread::yield();
    }
    source->release();
    auto closed = core::runtime::block_on(started.reader.receive());
    FUZZ_CHECK(closed.has_value());
    FUZZ_CHECK(peer->detached == 1);
    FUZZ_CHECK(started.channel->closed() && !started.channel->has_pending());
    Outcome out{*closed, peer->seen, {}};
    for (auto& w : waiting) {
        // Failed at the end of output if nothing answered it: never left waiting.
        FUZZ_CHECK(w.wait_for(10s) == std::future_status::ready);
        out.replies.push_back(describe(w.get()));
    }
    // Once its output has ended and the caller lets it go, every task of the channel ends
    // and everything it held is freed: the tasks serving the plugin's requests, the reader
    // (it holds the source) and the writer (the sink). Nothing of one input is left on the
    // runtime's threads while the next one runs or the process exits, so that a leak check
    // sees only what an input leaked.
    //
    // The streams below complete on their handler's own executor, as real ones do: posted
    // to the stream's executor instead, the writer task went on off its strand, beside the
    // branches of its own select, and about one pass over the corpus in seven left a task
    // parked for good.
    std::weak_ptr<Channel> channel = started.channel;
    started.channel.reset();
    peer.reset();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!channel.expired() || source.use_count() > 1 || sink.use_count() > 1) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < limit);
        std::this_thread::yield();
    }
    return out;
}

// Whether some line of `bytes` is longer than the frame limit (a carriage return before
// its line feed not counted).
bool has_long_line(std::string_view bytes) {
    const std::size_t limit = kestrafin_plugin_host::channel::k_frame_limit;
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        std::string_view line = bytes.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > limit) return true;
        if (nl == std::string_view::npos) break;
        bytes.remove_prefix(nl + 1);
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf_fuzz::Steer steer(data, size);
    std::size_t requests = steer.byte() % 8;
    std::uint8_t long_line = steer.byte();
    std::uint16_t at = steer.u16();
    std::uint32_t seed = steer.u16();
    std::string bytes(steer.rest());
    if (bytes.size() > 1 << 16) return 0;
    // One input in about eleven: a line of a megabyte costs every other kind of input its
    // share of the fuzzer's time.
    if (const unsigned pick = long_line % 32; pick >= 1 && pick <= 3) {
        std::size_t length = kestrafin_plugin_host::channel::k_frame_limit + pick - 2;
        bytes.insert(std::min<std::size_t>(at, bytes.size()), std::string(length, ' ') + "\n");
    }

    Outcome whole = run(bytes, requests, {});
    std::minstd_rand random(seed + 1);
    std::deque<std::size_t> chunks;
    for (std::size_t left = bytes.size(); left > 0;) {
        std::size_t chunk = 1 + random() % 4096;
        chunks.push_back(chunk);
        left -= std::min(left, chunk);
    }
    Outcome chunked = run(bytes, requests, std::move(chunks));
    FUZZ_CHECK(whole == chunked);
    FUZZ_CHECK(whole.replies.size() == requests);
    if (has_long_line(bytes)) FUZZ_CHECK(whole.closed == Closed::too_large());
    else FUZZ_CHECK(whole.closed == Closed::eof());
    return 0;
}
