// The host's end of the JSON-RPC 2.0 conversation with one plugin process, one compact
// JSON object per line over the process's standard input and output: the host's requests
// with their ids and time limits, "$/cancel" in both directions, the plugin's own
// requests served through the `Peer`, its notifications and log lines, and the end of its
// output. Also the error object in which a `PluginCallError` crosses the channel.
#pragma once

#include "core/bounded_queue.hpp"
#include "core/notify.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "gw_protocol/bounded_lines.hpp"
#include "gw_protocol/plugin.hpp"

#include <asio/awaitable.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrafin_plugin_host {

using gw_protocol::PluginCallError;
using gw_protocol::PluginCallErrorCode;
using Json = nlohmann::json;

namespace channel {

// Bytes of JSON text in one frame, the line feed not counted.
inline constexpr std::size_t k_frame_limit = 1'048'576;
// The plugin's requests served at one time.
inline constexpr std::size_t k_max_host_calls = 64;
// Characters kept of a plugin's error message or log message.
inline constexpr std::size_t k_text_chars = 2000;
inline constexpr std::size_t k_ordered_capacity = 256;
inline constexpr std::size_t k_reply_capacity = 320;
inline constexpr std::size_t k_read_buffer = 8192;
inline constexpr std::string_view k_log_target = "kestrafin_plugin_host::channel";

// The whole error answer to the plugin's request `id` (written back unchanged), as
// compact text with sorted members; the caller adds the line feed.
[[nodiscard]] std::string error_frame(const Json& id, const PluginCallError& error);
// The error read from the value of an answer's "error" member: only "message" and
// "data"."code" count; anything unreadable is PluginFailed, retryable, "plugin error".
[[nodiscard]] PluginCallError plugin_error(const Json& value);
// The longest prefix of `text` with at most `max` characters (Unicode scalar values).
[[nodiscard]] std::string_view truncate(std::string_view text, std::size_t max);
// The frame's text with every escape of a lone UTF-16 surrogate ("\ud800" without its
// partner) replaced by "\ufffd"; nothing when it holds none.
[[nodiscard]] std::optional<std::string> mend_lone_surrogates(std::string_view text);
// The keys that the "params" object of a frame's text gives more than once, each named
// once, in the order of their second appearance; of a frame that gives "params" more than
// once, its last. Empty when those params are not an object or the text does not read.
[[nodiscard]] std::vector<std::string> repeated_params_keys(std::string_view frame);

// A pipe end read without a pass through the reactor while it has bytes: each read is
// tried at once, and only a read that finds the pipe empty waits for it. Completions that
// come at once are bounded in a row, so that a plugin that keeps its output full still
// lets the reader's task yield.
template <class Stream>
class EagerReader {
public:
    using executor_type = typename Stream::executor_type;
    static constexpr int k_immediate_in_a_row = 16;

    explicit EagerReader(Stream stream) : m_stream(std::move(stream)) {
        std::error_code ec;
        m_stream.non_blocking(true, ec);
        m_eager = !ec;
    }
    EagerReader(EagerReader&&) = default;
    EagerReader& operator=(EagerReader&&) = default;

    executor_type get_executor() { return m_stream.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (m_eager && m_in_a_row < k_immediate_in_a_row) {
                    std::error_code ec;
                    std::size_t n = m_stream.read_some(b, ec);
                    if (ec != asio::error::would_block && ec != asio::error::try_again) {
                        ++m_in_a_row;
                        auto ex = asio::get_associated_executor(handler, m_stream.get_executor());
                        asio::dispatch(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
                        return;
                    }
                }
                m_in_a_row = 0;
                m_stream.async_read_some(b, std::move(handler));
            },
            token, buffers);
    }

private:
    Stream m_stream;
    bool m_eager = false;
    int m_in_a_row = 0;
};

template <class Stream>
concept EagerReadable = requires(Stream& s, std::error_code& e, asio::mutable_buffer b) {
    s.non_blocking(true, e);
    s.read_some(b, e);
};

} // namespace channel

// The plugin's answer to a host request: its "result", or the error of its "error".
using Answer = std::expected<Json, PluginCallError>;
// The channel's own failure of a call (outer), else the plugin's answer.
using Reply = std::expected<Answer, PluginCallError>;

// Stops the task serving one plugin request. Copies share the task.
class AbortHandle {
public:
    AbortHandle();
    // Marks the task aborted and wakes it; it answers "cancelled".
    void abort() const;
    bool aborted() const;
    // Waits until `abort` has been called (at once when it has).
    asio::awaitable<void> wait() const;
    bool same_task(const AbortHandle& other) const { return m_state == other.m_state; }

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The plugin's requests being served, keyed by the compact JSON text of their ids.
class Calls {
public:
    // Registers a request, or answers why it is refused: a duplicate id first, then a
    // full table ("at most 64 host calls in flight").
    [[nodiscard]] std::optional<PluginCallError> try_insert(const std::string& key, AbortHandle handle);
    // Removes the entry of `key` if it still belongs to `handle`'s task.
    void finished(const std::string& key, const AbortHandle& handle);
    // Aborts the serving task of the request whose id has that JSON text; nothing when
    // there is none.
    void abort(const std::string& id_text);
    void abort_all();
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, AbortHandle> m_entries;
};

// How the read loop ended.
struct Closed {
    enum class Kind { Eof, TooLarge, ReadError };
    Kind kind = Kind::Eof;
    std::string error;  // ReadError: the error's display text

    static Closed eof() { return {Kind::Eof, {}}; }
    static Closed too_large() { return {Kind::TooLarge, {}}; }
    static Closed read_error(std::string text) { return {Kind::ReadError, std::move(text)}; }
    bool operator==(const Closed&) const = default;
};

using FrameSender = core::QueueSender<std::string>;

// The host side that the channel serves the plugin with.
class Peer {
public:
    virtual ~Peer() = default;
    // Once, before the read loop starts: a sender of the ordered queue, for frames of the
    // peer's own.
    virtual void attach(FrameSender sender) = 0;
    // A notification other than "$/cancel", "log" and "log.write", with the whole frame.
    // No further line is read until it returns.
    virtual void notification(const std::string& method, const Json& frame) = 0;
    // The text with secret values masked.
    virtual std::string redact_log(std::string text) = 0;
    // Serves one accepted request. The awaitable runs in a task of its own and may be
    // cancelled at any of its waiting points.
    virtual asio::awaitable<Answer> handle_request(std::string method, Json params, std::string invocation) = 0;
    // Serves an accepted request whose params object gave the keys `repeated` more than
    // once (`repeated_params_keys`); `params` holds the last value of each. By default it
    // is served as any other request.
    virtual asio::awaitable<Answer> handle_repeated(std::string method, Json params, std::string invocation,
                                                    std::vector<std::string> repeated) {
        (void)repeated;
        return handle_request(std::move(method), std::move(params), std::move(invocation));
    }
    virtual Calls& calls() = 0;
    virtual std::string plugin_id() const = 0;
    virtual std::uint64_t protocol() const = 0;
    // Once, after the read loop ended and the waiting calls were failed.
    virtual void detach() = 0;
    virtual void turn_off() = 0;
};

class Channel;

// The guard of one waiting host request: dropped while armed, it cancels the request.
class CancelOnDrop {
public:
    CancelOnDrop(std::shared_ptr<Channel> channel, std::uint64_t id) : m_channel(std::move(channel)), m_id(id) {}
    CancelOnDrop(const CancelOnDrop&) = delete;
    CancelOnDrop& operator=(const CancelOnDrop&) = delete;
    ~CancelOnDrop();
    void disarm() { m_armed = false; }

private:
    std::shared_ptr<Channel> m_channel;
    std::uint64_t m_id;
    bool m_armed = true;
};

// The frames waiting for the plugin's standard input; owned by the writer task.
class WriterQueues {
public:
    WriterQueues(core::QueueReceiver<std::string> ordered, core::QueueReceiver<std::string> replies)
        : m_ordered(std::move(ordered)), m_replies(std::move(replies)) {}
    // The next frame, an answer whenever one waits; nothing once both queues are closed
    // and empty.
    asio::awaitable<std::optional<std::string>> next_frame();

private:
    core::QueueReceiver<std::string> m_ordered;
    core::QueueReceiver<std::string> m_replies;
    std::optional<std::string> m_taken_ordered;  // taken in a race an answer also won
};

class Channel : public std::enable_shared_from_this<Channel> {
public:
    using Clock = std::chrono::steady_clock;

    struct Started {
        std::shared_ptr<Channel> channel;
        // The read loop's end, once the peer has been detached.
        core::OneshotReceiver<Closed> reader;
    };

    // Starts the writer task over `writer` (the plugin's standard input) and the reader
    // task over `reader` (its standard output) on the async runtime. Reader and Writer are
    // Asio byte streams.
    template <class Reader, class Writer>
    static Started start(std::shared_ptr<Peer> peer, Reader reader, Writer writer) {
        auto [ordered_tx, ordered_rx] = core::bounded_queue<std::string>(channel::k_ordered_capacity);
        auto [replies_tx, replies_rx] = core::bounded_queue<std::string>(channel::k_reply_capacity);
        auto queues = std::make_shared<WriterQueues>(std::move(ordered_rx), std::move(replies_rx));
        core::runtime::spawn(write_task<Writer>(std::move(queues), std::move(writer)));
        auto self = std::shared_ptr<Channel>(new Channel(std::move(peer), std::move(ordered_tx), std::move(replies_tx)));
        self->m_peer->attach(self->m_ordered);
        auto [done_tx, done_rx] = core::oneshot<Closed>();
        core::runtime::spawn(read_task<Reader>(self, std::move(reader), std::move(done_tx)));
        return Started{std::move(self), std::move(done_rx)};
    }

    // The plugin's answer, with the channel's own failures merged into the error.
    [[nodiscard]] asio::awaitable<Answer> request(std::string method, Json params, std::chrono::nanoseconds timeout);
    // The channel's failure of the call (outer), else the plugin's answer. `meta` becomes
    // the frame's "meta" member when given. `timeout` bounds the whole call: the wait for
    // room in the ordered queue and then the wait for the answer.
    [[nodiscard]] asio::awaitable<Reply> request_meta(std::string method, Json params, std::optional<Json> meta,
                                                      std::chrono::nanoseconds timeout);
    // A host request's reply, and whether its frame was queued for the plugin: one that
    // found no room in the ordered queue within the time limit never was.
    struct Exchange {
        Reply reply;
        bool queued = false;
    };
    [[nodiscard]] asio::awaitable<Exchange> exchange(std::string method, Json params, std::optional<Json> meta,
                                                     std::chrono::nanoseconds timeout);
    // Writes "$/cancel" for a host request id without ever waiting; callable from any
    // thread and from destructors.
    void send_cancel(std::uint64_t id);
    // Sends "$/cancel" for every waiting request and fails it with a copy of `error`.
    void cancel_all(const PluginCallError& error);
    // Fails every waiting request with a copy of `error`.
    void fail_all(const PluginCallError& error);

    bool closed() const { return m_closed.load(); }
    bool has_pending() const;
    const std::shared_ptr<Peer>& peer() const { return m_peer; }

    // Handles one outcome of the line reader; the end of the read loop when it is one.
    asio::awaitable<std::optional<Closed>> handle_line(const gw_protocol::LineResult& line);
    // Reads the plugin's lines until its output ends.
    template <class Reader>
    asio::awaitable<Closed> read_loop(Reader reader) {
        gw_protocol::BoundedLines<Reader> lines(std::move(reader), channel::k_read_buffer, channel::k_frame_limit);
        for (;;) {
            // A line already in the reader's buffer is taken without waiting for it.
            std::optional<gw_protocol::LineResult> line = lines.buffered_line();
            if (!line) {
                auto waited = co_await lines.next_line();
                line = std::move(waited);
            }
            auto end = co_await handle_line(*line);
            if (end) co_return std::move(*end);
        }
    }

private:
    friend class CancelOnDrop;

    Channel(std::shared_ptr<Peer> peer, FrameSender ordered, FrameSender replies)
        : m_ordered(std::move(ordered)), m_replies(std::move(replies)), m_peer(std::move(peer)) {}

    template <class Writer>
    static asio::awaitable<void> write_task(std::shared_ptr<WriterQueues> queues, Writer writer) {
        bool nonblocking_set = false;
        for (;;) {
            auto frame = co_await queues->next_frame();
            if (!frame) break;
            // The line feed goes in the same write, without copying the frame onto it.
            static constexpr char k_feed = '\n';
            std::array<asio::const_buffer, 2> line{asio::buffer(*frame), asio::buffer(&k_feed, 1)};
            // What the pipe takes at once is written right here; only the rest waits for
            // room through the reactor.
            std::size_t done = 0;
            if constexpr (requires(std::error_code e) { writer.non_blocking(true, e); writer.write_some(line, e); }) {
                std::error_code ec;
                if (!nonblocking_set) {
                    writer.non_blocking(true, ec);
                    nonblocking_set = !ec;
                }
                if (nonblocking_set) {
                    done = writer.write_some(line, ec);
                    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) break;
                    if (ec) done = 0;
                }
            }
            const std::size_t total = frame->size() + 1;
            if (done < total) {
                if (done < frame->size()) {
                    line[0] = asio::buffer(*frame) + done;
                } else {
                    line[0] = asio::const_buffer();
                    line[1] = asio::buffer(&k_feed, 1) + (done - frame->size());
                }
                auto [ec, n] = co_await asio::async_write(writer, line, asio::experimental::as_tuple(asio::use_awaitable));
                if (ec) break;
            }
        }
        // Dropping the queues closes them for every sender; dropping the writer closes
        // the plugin's standard input.
    }

    template <class Reader>
    static asio::awaitable<void> read_task(std::shared_ptr<Channel> self, Reader reader,
                                           core::OneshotSender<Closed> done) {
        Closed end;
        if constexpr (channel::EagerReadable<Reader>) {
            // Named first: a temporary in the co_await expression would be destroyed twice.
            channel::EagerReader<Reader> eager(std::move(reader));
            auto reading = self->read_loop(std::move(eager));
            end = co_await std::move(reading);
        } else {
            end = co_await self->read_loop(std::move(reader));
        }
        self->finish_reading();
        (void)std::move(done).send(std::move(end));
    }

    void finish_reading();
    void send_ordered(std::string frame);
    asio::awaitable<void> respond(Json id, Answer result);
    asio::awaitable<void> dispatch(Json frame, std::vector<std::string> repeated);
    void answer(Json frame, const Json& id);
    void on_notification(const std::string& method, const Json& frame);
    asio::awaitable<void> on_request(std::string method, Json frame, Json id, std::vector<std::string> repeated);
    static asio::awaitable<void> serve(std::shared_ptr<Channel> self, std::string method, Json params,
                                       std::string invocation, std::vector<std::string> repeated, std::string key,
                                       Json id, AbortHandle abort);
    struct Pending {
        core::OneshotSender<Reply> slot;
        Clock::time_point deadline;
    };
    bool forget(std::uint64_t id);
    std::optional<core::OneshotSender<Reply>> take_pending(std::uint64_t id);
    std::map<std::uint64_t, Pending> take_all_pending();
    // Under m_pending_mutex: the timer is set for `deadline` when that comes first.
    void arm_deadline(Clock::time_point deadline);
    // The requests whose time limit passed: each waiter is woken with the deadline marker
    // and "$/cancel" is sent; the timer is set for the next deadline.
    void expire_due();

    FrameSender m_ordered;
    FrameSender m_replies;
    std::shared_ptr<Peer> m_peer;
    mutable std::mutex m_pending_mutex;
    std::map<std::uint64_t, Pending> m_pending;
    // Under m_pending_mutex: the deadlines of the pending requests, and the one timer that
    // waits for the earliest (armed for m_armed_at).
    std::set<std::pair<Clock::time_point, std::uint64_t>> m_deadlines;
    std::optional<asio::steady_timer> m_deadline_timer;
    Clock::time_point m_armed_at = Clock::time_point::max();
    std::atomic<std::uint64_t> m_next_id{1};
    std::atomic<bool> m_closed{false};
};

} // namespace kestrafin_plugin_host
