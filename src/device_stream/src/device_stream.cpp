// The table of open device streams, the frame checks, the stream task and the commands'
// bodies.
#include "device_stream/device_stream_manager.hpp"

#include "core/io_error.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "core/select.hpp"
#include "core/waits.hpp"
#include "gw_protocol/stream.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace device_stream {
namespace {

using namespace std::string_literals;

// The upgrade raced against the open limit: its outcome, or nothing when the limit came
// first (the upgrade and its link are dropped then).
using Upgraded = std::expected<terminal::OpenedStream, terminal::UpgradeRefusal>;

// The outer optional tells whether this branch has a result at all, the inner one whether the
// upgrade ended before the limit.
asio::awaitable<std::optional<std::optional<Upgraded>>> finish(asio::awaitable<Upgraded> work) {
    Upgraded value = co_await std::move(work);
    // A cancelled upgrade can still return a value, and that must not be taken for the machine's
    // answer.
    if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
    co_return std::optional<Upgraded>(std::move(value));
}

asio::awaitable<std::optional<std::optional<Upgraded>>> expire(std::shared_ptr<gateway::Clock> clock,
                                                               std::chrono::milliseconds limit) {
    // False means that the sleep was cut short, so the limit was not reached and this branch has
    // nothing to report.
    const bool came = co_await clock->sleep_for(limit);
    if (!came) co_return std::nullopt;
    co_return std::optional<Upgraded>();
}

asio::awaitable<std::optional<Upgraded>> within(std::shared_ptr<gateway::Clock> clock, std::chrono::milliseconds limit,
                                                asio::awaitable<Upgraded> work) {
    std::vector<asio::awaitable<std::optional<std::optional<Upgraded>>>> branches;
    branches.push_back(finish(std::move(work)));
    branches.push_back(expire(std::move(clock), limit));
    auto done = co_await core::select(std::move(branches));
    // When neither branch has a result, the caller gets the same answer as for a timeout.
    if (done.empty()) co_return std::nullopt;
    co_return std::move(done.front().value);
}

// Reads four bytes, high byte first, so 00 01 00 00 gives 65,536. The casts come before the shifts
// because a byte would otherwise be promoted to a signed int, which cannot hold 0x80 << 24. The
// caller must make sure that four bytes are there.
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::string end_message(const std::string& reason) {
    // The ordered type keeps "type" in front of "reason".
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["type"] = "end";
    value["reason"] = reason;
    return value.dump();
}

// Takes the reason from the daemon's JSON. Text that does not parse, a value that is no object,
// and a missing or non-string reason such as {"reason":5} all give the fixed text, so there is
// always something to show.
std::string end_reason(const std::vector<std::uint8_t>& payload) {
    auto parsed = core::json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (parsed && parsed->is_object()) {
        auto reason = parsed->find("reason");
        if (reason != parsed->end() && reason->is_string()) return reason->get<std::string>();
    }
    return "the device stream ended";
}

// How a branch of the task's race ended; only the reading side has a reason.
struct TaskEnd {
    // Empty for the writing and closing branches, and then start() sends no end message.
    std::optional<std::string> reason;
};

asio::awaitable<std::optional<TaskEnd>> reading(terminal::BufferedReader& read, FrameChannel& output) {
    std::string reason = co_await run_stream(read, output);
    // run_stream() turns any failed read into a "connection lost" text, including one that was
    // cancelled. Without this check, closing a stream could be reported to the page as a lost
    // connection.
    if (auto cancelled = co_await core::was_cancelled(); cancelled) co_return std::nullopt;
    co_return TaskEnd{std::move(reason)};
}

asio::awaitable<std::optional<TaskEnd>> writing(gw_net::BoxedWriter& write, core::QueueReceiver<StreamFrame>& frames) {
    for (;;) {
        auto next = co_await frames.receive();
        if (!next) {
            // A closed queue ends the stream's task, while a cancelled wait only means that
            // another branch has won.
            if (next.error() == core::WaitError::closed) co_return TaskEnd{};
            co_return std::nullopt;
        }
        // A frame that cannot be written is lost; a broken link shows on the reading side.
        (void)co_await terminal::write_frame(write, next->kind, next->payload);
    }
}

// Removing the table entry drops the sending end, which arrives here as an error other than
// cancelled and counts as a close just like a fired signal.
asio::awaitable<std::optional<TaskEnd>> closing(core::OneshotReceiver<std::monostate>& close) {
    auto fired = co_await close.receive();
    if (!fired && fired.error() == core::WaitError::cancelled) co_return std::nullopt;
    co_return TaskEnd{};
}

} // namespace

asio::awaitable<void> DeviceStreamManager::insert(std::uint64_t id, Stream stream) {
    auto guard = co_await m_mutex.lock();
    // Without the lock nothing is stored, and the stream passed in is dropped, which closes its
    // queue and its close signal.
    if (!guard) co_return;
    m_streams.insert_or_assign(id, std::move(stream));
}

asio::awaitable<bool> DeviceStreamManager::remove(std::uint64_t id) {
    std::optional<Stream> removed;  // dropped after the lock is let go
    {
        auto guard = co_await m_mutex.lock();
        // False can thus also mean that the lock was not obtained.
        if (!guard) co_return false;
        auto it = m_streams.find(id);
        if (it == m_streams.end()) co_return false;
        removed.emplace(std::move(it->second));
        m_streams.erase(it);
    }
    co_return true;
}

// Hands out a copy, so the caller can wait on a full queue without holding the table's lock.
asio::awaitable<std::optional<core::QueueSender<StreamFrame>>> DeviceStreamManager::sender_of(std::uint64_t id) {
    auto guard = co_await m_mutex.lock();
    if (!guard) co_return std::nullopt;
    auto it = m_streams.find(id);
    if (it == m_streams.end()) co_return std::nullopt;
    co_return it->second.frame_sender;
}

asio::awaitable<std::vector<std::uint64_t>> DeviceStreamManager::ids() {
    std::vector<std::uint64_t> out;
    {
        auto guard = co_await m_mutex.lock();
        if (!guard) co_return out;
        for (const auto& entry : m_streams) out.push_back(entry.first);
    }
    // The map has no order of its own; sorting needs only the copy, so it is done outside the
    // lock.
    std::sort(out.begin(), out.end());
    co_return out;
}

asio::awaitable<void> DeviceStreamManager::release_other_pages(const std::string& page) {
    // Declared outside the locked block so that the streams are dropped, and their tasks woken,
    // after the lock is released.
    std::vector<Stream> released;
    {
        auto guard = co_await m_mutex.lock();
        if (!guard) co_return;
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            if (it->second.page && *it->second.page != page) {
                released.push_back(std::move(it->second));
                // erase() gives the next entry, so the iterator is advanced by hand only when the
                // entry stays.
                it = m_streams.erase(it);
            } else {
                ++it;
            }
        }
    }
}

std::optional<std::uint64_t> stream_id_of(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    std::string_view text = *header;
    for (char c : text)
        if (!(c == '\t' || (c >= ' ' && c <= '~'))) return std::nullopt;
    // Only one sign is taken off: "+7" gives 7, "++7" fails at the digit check and "+" alone is
    // left empty.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161, the digit 5 gives
        // exactly the largest id and passes; for the digit 6 the bound falls to
        // 1844674407370955160 and the header is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// An empty array gives an empty list, not a failure. Elements such as -1, 256, 1.0 or "1" refuse
// the whole body.
std::optional<std::vector<std::uint8_t>> body_bytes(const kestrafin::Payload& body) {
    if (const auto* raw = std::get_if<kestrafin::Bytes>(&body)) return *raw;
    const auto& value = std::get<nlohmann::json>(body);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        // For nlohmann, floats are neither of these two kinds, so 1.0 is refused even though its
        // value is whole.
        if (!element.is_number_unsigned() && !element.is_number_integer()) return std::nullopt;
        if (element.is_number_float()) return std::nullopt;
        if (!element.is_number_unsigned()) {
            // Negative numbers are sorted out while still signed, before the unsigned read below.
            if (element.get<std::int64_t>() < 0) return std::nullopt;
        }
        const auto byte = element.get<std::uint64_t>();
        if (byte > 255) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(byte));
    }
    return out;
}

// Either all frames are returned or none, so a body with a bad tail is never sent in part. For
// example, 01 00 00 00 02 AA BB is one frame of kind 1 with the payload AA BB, and the next one
// would start at offset 7. An empty body gives no frames.
std::optional<std::vector<StreamFrame>> split_frames(std::span<const std::uint8_t> bytes) {
    std::vector<StreamFrame> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // The header takes five bytes: the kind, then the length in four.
        if (bytes.size() - at < 5) return std::nullopt;
        const std::uint32_t length = be32(bytes.data() + at + 1);
        if (length > k_max_page_payload) return std::nullopt;
        // Subtracting from what is left, which the check above made at least 5, avoids a sum that
        // could run past the end.
        if (bytes.size() - at - 5 < length) return std::nullopt;
        StreamFrame frame{bytes[at], std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                                                         bytes.begin() + static_cast<std::ptrdiff_t>(at + 5 + length))};
        frames.push_back(std::move(frame));
        at += 5 + length;
    }
    return frames;
}

std::string lost(const std::error_code& error) {
    return "connection to the machine was lost (" + core::io_error_text(error) + ")";
}

// Returns only when the stream is over: the link failed, a length was too large, the daemon sent
// its end frame, or the page's channel refused a message. The end frame is not forwarded; its
// reason becomes the result.
asio::awaitable<std::string> run_stream(terminal::BufferedReader& read, FrameChannel& output) {
    for (;;) {
        std::array<std::uint8_t, gw_protocol::stream::k_header_size> head{};
        if (auto ec = co_await read.read_exact(asio::buffer(head))) co_return lost(ec);
        const auto header = gw_protocol::stream::read_header(head);
        // Checked before the buffer is allocated, because the length comes from the other side.
        if (header.length > k_max_daemon_payload) co_return "the device stream is corrupt"s;
        // The kind byte goes in front of the payload: that buffer is the page's message.
        std::vector<std::uint8_t> message(1 + static_cast<std::size_t>(header.length));
        message[0] = header.kind;
        if (auto ec = co_await read.read_exact(asio::buffer(message.data() + 1, header.length))) co_return lost(ec);
        if (header.kind == k_kind_end) {
            // Takes off the kind byte put in front above, so that only the JSON text is parsed.
            message.erase(message.begin());
            co_return end_reason(message);
        }
        if (!output.send_bytes(std::move(message))) co_return "the window went away"s;
    }
}

asio::awaitable<bool> pump_frames(gw_net::BoxedWriter& write, core::QueueReceiver<StreamFrame>& frames) {
    for (;;) {
        auto next = co_await frames.receive();
        // Tells the two ends of the wait apart: true for a closed queue, false for a cancelled
        // wait.
        if (!next) co_return next.error() == core::WaitError::closed;
        // A frame that cannot be written is lost; a broken link shows on the reading side.
        (void)co_await terminal::write_frame(write, next->kind, next->payload);
    }
}

asio::awaitable<void> start(terminal::OpenedStream stream, core::QueueReceiver<StreamFrame> frames,
                            core::OneshotReceiver<std::monostate> close, std::shared_ptr<FrameChannel> output) {
    // The branches hold references to this coroutine's parameters and to the output, so all of
    // these must stay alive until the race is over.
    std::vector<asio::awaitable<std::optional<TaskEnd>>> branches;
    branches.push_back(reading(stream.read, *output));
    branches.push_back(writing(stream.write, frames));
    branches.push_back(closing(close));
    // Changes which branch goes first, so that none has a fixed lead when several are ready
    // together.
    core::rotate_randomly(branches);
    auto done = co_await core::select(std::move(branches));
    // Only the reading side brings a reason. A stream closed from this side therefore ends without
    // a message.
    if (!done.empty() && done.front().value.reason) (void)output->send_json_text(end_message(*done.front().value.reason));
    // The stream, its connection handle and the queue go with this frame.
}

namespace {

// The stream's wrapper task: its run, then its entry's removal.
asio::awaitable<void> run_and_remove(terminal::OpenedStream stream, core::QueueReceiver<StreamFrame> frames,
                                     core::OneshotReceiver<std::monostate> close, std::shared_ptr<FrameChannel> output,
                                     std::shared_ptr<DeviceStreamManager> streams, std::uint64_t id) {
    // The shared pointer to the table keeps it alive until the entry is removed after the run.
    co_await start(std::move(stream), std::move(frames), std::move(close), std::move(output));
    // After an explicit close the entry is already gone and this does nothing. Ids come from a
    // counter that only goes up, so the removal does not hit a later stream.
    co_await streams->remove(id);
}

} // namespace

nlohmann::ordered_json Opened::json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["id"] = id;
    // Re-encoded: members come out in sorted key order.
    value["config"] = nlohmann::ordered_json::parse(config.dump());
    return value;
}

asio::awaitable<std::expected<Opened, gateway::GatewayError>> device_stream_open(
    std::shared_ptr<gateway::GatewayManager> gateway, std::shared_ptr<DeviceStreamManager> streams,
    std::string host_id, nlohmann::json params, std::optional<std::string> page, std::shared_ptr<FrameChannel> output) {
    // This lookup happens before the race, so the open limit does not cover it.
    auto target = co_await gateway->target(host_id);
    if (!target) co_return std::unexpected(gateway::GatewayError::not_connected(std::move(host_id)));
    const auto& deps = gateway->deps();
    terminal::UpgradeOptions route{deps.p2p, deps.clock, deps.timing};
    // The upgrade does not start here: an asio awaitable runs only once it is awaited, which
    // happens inside the race, so the limit covers all of it.
    auto upgrade = terminal::upgrade_request(*target, "device.stream", std::move(params), route);
    auto raced = co_await within(streams->options().clock, streams->options().timing.open, std::move(upgrade));
    if (!raced) co_return std::unexpected(gateway::GatewayError::transport(std::string(k_timed_out)));
    // The upgrade finished in time but was refused. A code from the daemon makes it an rpc error;
    // without one it counts as a transport error.
    if (!*raced) {
        auto& refusal = raced->error();
        if (refusal.code) co_return std::unexpected(gateway::GatewayError::rpc(*refusal.code, std::move(refusal.message)));
        co_return std::unexpected(gateway::GatewayError::transport(std::move(refusal.message)));
    }
    terminal::OpenedStream stream = std::move(**raced);
    // Copied for the reply, because the stream itself moves into the task below.
    nlohmann::json config = stream.result;

    // The sending end goes into the table for device_stream_send(), the receiving end to the
    // stream's task. The close signal is split in the same way.
    auto queue = core::bounded_queue<StreamFrame>(k_queue_capacity);
    auto signal = core::oneshot<std::monostate>();
    auto& frame_sender = queue.first;
    auto& frame_receiver = queue.second;
    auto& close_sender = signal.first;
    auto& close_receiver = signal.second;
    // Taken only after the upgrade has succeeded, so failed opens use up no ids. fetch_add returns
    // the old value, which makes the first id 1.
    const std::uint64_t id = NEXT_STREAM_ID.fetch_add(1);
    // A named record: a temporary inside the co_await expression is not safe here.
    Stream record{std::move(page), std::move(frame_sender), std::move(close_sender)};
    // The entry must be in the table before the task starts. A stream that ended at once would
    // otherwise try to remove it too early, and the entry would then stay behind.
    co_await streams->insert(id, std::move(record));
    core::runtime::spawn(run_and_remove(std::move(stream), std::move(frame_receiver), std::move(close_receiver), std::move(output),
                             streams, id));
    co_return Opened{id, std::move(config)};
}

// The header and the body are read in full before the first wait, and all frames are checked
// before one is queued.
asio::awaitable<std::expected<void, std::string>> device_stream_send(std::shared_ptr<DeviceStreamManager> streams,
                                                                    std::optional<std::string_view> header,
                                                                    const kestrafin::Payload& body) {
    auto id = stream_id_of(header);
    if (!id) co_return std::unexpected(std::string(k_missing_id));
    auto bytes = body_bytes(body);
    if (!bytes) co_return std::unexpected(std::string(k_no_frames));
    auto frames = split_frames(*bytes);
    if (!frames) co_return std::unexpected(std::string(k_malformed));
    // An id that was never given out and a stream that has already ended get the same answer.
    auto sender = co_await streams->sender_of(*id);
    if (!sender) co_return std::unexpected(std::string(k_closed));
    for (auto& frame : *frames) {
        // Waits while the queue is full, which slows the sender down to the pace of the link. If
        // the stream closes midway, the frames before this one have already been queued.
        auto sent = co_await sender->send(std::move(frame));
        if (!sent) co_return std::unexpected(std::string(k_closed));
    }
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> device_stream_close(std::shared_ptr<DeviceStreamManager> streams, std::uint64_t id) {
    // Dropping the entry closes its signal and so ends the task without an end message. The result
    // is ignored because an unknown id is no error here.
    co_await streams->remove(id);
}

} // namespace device_stream
