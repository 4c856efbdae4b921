// Device streams: two-way pipes of stream frames between the page and a machine's daemon,
// opened with the daemon's streaming method "device.stream" on a byte stream of their
// own. DeviceStreamManager is the managed table of open streams (start-up creates it
// empty); each stream has one task that reads, writes and watches for its close.
#pragma once

#include "core/async_mutex.hpp"
#include "core/bounded_queue.hpp"
#include "core/oneshot.hpp"
#include "gateway/clock.hpp"
#include "gateway/error.hpp"
#include "gateway/gateway_manager.hpp"
#include "terminal/stream.hpp"
#include "terminal/terminal_manager.hpp"

#include <dispatch/call.hpp>
#include <dispatch/command_dispatch.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

namespace device_stream {

struct Timing {
    // device_stream_open's whole upgrade.
    std::chrono::milliseconds open{30'000};
};

inline constexpr std::size_t k_queue_capacity = 64;
// The largest payload of a page's frame and of a daemon's frame.
inline constexpr std::uint32_t k_max_page_payload = 65'536;
inline constexpr std::uint32_t k_max_daemon_payload = 8'388'608;
// The daemon's end frame.
inline constexpr std::uint8_t k_kind_end = 4;

inline constexpr std::string_view k_missing_id = "missing device stream id";
inline constexpr std::string_view k_no_frames = "the frames did not arrive";
inline constexpr std::string_view k_malformed = "malformed device stream frames";
inline constexpr std::string_view k_closed = "device stream closed";
inline constexpr std::string_view k_timed_out = "Timed out reaching the machine.";

struct StreamFrame {
    StreamFrame() = default;
    StreamFrame(std::uint8_t k, std::vector<std::uint8_t> p) : kind(k), payload(std::move(p)) {}
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;
    bool operator==(const StreamFrame&) const = default;
};

// Where the daemon's frames go: the page's channel (raw bytes and JSON texts in order).
using FrameChannel = terminal::OutputChannel;

// One open stream. Dropping it closes its queue and its close signal, which stops its task
// without an end message.
struct Stream {
    std::optional<std::string> page;
    core::QueueSender<StreamFrame> frame_sender;
    core::OneshotSender<std::monostate> close_signal;
};

// Stream ids: process-wide, from 1, taken only by opens that succeed.
inline std::atomic<std::uint64_t> NEXT_STREAM_ID{1};

class DeviceStreamManager {
public:
    struct Options {
        Timing timing;
        std::shared_ptr<gateway::Clock> clock = gateway::steady_clock();
    };

    DeviceStreamManager() : DeviceStreamManager(Options{}) {}
    explicit DeviceStreamManager(Options options) : m_options(std::move(options)) {}
    DeviceStreamManager(const DeviceStreamManager&) = delete;
    DeviceStreamManager& operator=(const DeviceStreamManager&) = delete;

    const Options& options() const { return m_options; }

    // Each holds the lock for its one map operation only.
    asio::awaitable<void> insert(std::uint64_t id, Stream stream);
    // Removes and drops the entry; false when there was none.
    asio::awaitable<bool> remove(std::uint64_t id);
    // A second sending end of the stream's queue.
    asio::awaitable<std::optional<core::QueueSender<StreamFrame>>> sender_of(std::uint64_t id);
    // The ids in the table, ascending.
    asio::awaitable<std::vector<std::uint64_t>> ids();

    // Closes, silently, every stream that a page other than `page` opened; streams opened
    // without a page stay.
    asio::awaitable<void> release_other_pages(const std::string& page);

private:
    Options m_options;
    core::AsyncMutex m_mutex;
    std::unordered_map<std::uint64_t, Stream> m_streams;  // guarded by m_mutex
};

// The id in the "device-stream" header: visible ASCII only, an optional "+", then decimal
// digits up to 18446744073709551615.
[[nodiscard]] std::optional<std::uint64_t> stream_id_of(std::optional<std::string_view> header);

// A raw body as it is; a JSON array of integers 0 to 255 as those bytes; nothing else.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> body_bytes(const kestrafin::Payload& body);

// Whole frames back to back, each payload at most k_max_page_payload; nothing when any
// part is short, too long or left over.
[[nodiscard]] std::optional<std::vector<StreamFrame>> split_frames(std::span<const std::uint8_t> bytes);

// "connection to the machine was lost (<error>)".
[[nodiscard]] std::string lost(const std::error_code& error);

// The reading side: the daemon's frames to the page until the stream ends; its reason.
[[nodiscard]] asio::awaitable<std::string> run_stream(terminal::BufferedReader& read, FrameChannel& output);

// The writing side: the queue's frames to the daemon in order (a failed write drops its
// frame) until the queue closes (true) or the wait is cancelled (false).
asio::awaitable<bool> pump_frames(gw_net::BoxedWriter& write, core::QueueReceiver<StreamFrame>& frames);

// One stream's task: reading, writing and the close signal raced; the end message when
// the reading side ended; then the stream and its connection are dropped.
asio::awaitable<void> start(terminal::OpenedStream stream, core::QueueReceiver<StreamFrame> frames,
                            core::OneshotReceiver<std::monostate> close, std::shared_ptr<FrameChannel> output);

struct Opened {
    std::uint64_t id = 0;
    nlohmann::json config;
    // {"id":<id>,"config":<config>}.
    nlohmann::ordered_json json() const;
};

// Opens a stream on the machine: its target, the upgrade under the open limit, an id, the
// entry and the task. Fails with not_connected, transport k_timed_out, or the upgrade's
// refusal (rpc with its code, transport without one).
[[nodiscard]] asio::awaitable<std::expected<Opened, gateway::GatewayError>> device_stream_open(
    std::shared_ptr<gateway::GatewayManager> gateway, std::shared_ptr<DeviceStreamManager> streams,
    std::string host_id, nlohmann::json params, std::optional<std::string> page, std::shared_ptr<FrameChannel> output);

// Queues the body's frames on the stream, in the order of its checks: header, body,
// frames, then the stream. Waits while the queue is full.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> device_stream_send(
    std::shared_ptr<DeviceStreamManager> streams, std::optional<std::string_view> header,
    const kestrafin::Payload& body);

asio::awaitable<void> device_stream_close(std::shared_ptr<DeviceStreamManager> streams, std::uint64_t id);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace device_stream
