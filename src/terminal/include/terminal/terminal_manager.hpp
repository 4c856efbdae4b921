// Terminals on machines: the managed table of open terminals (start-up creates it empty),
// the bodies of the five terminal commands, and the pump that relays one terminal's
// stream: output frames to the page's channel, the page's input and size changes to the
// daemon. A terminal lives on its machine; closing one here only lets go of it.
#pragma once

#include "terminal/stream.hpp"

#include "core/async_mutex.hpp"
#include "core/bounded_queue.hpp"
#include "core/oneshot.hpp"
#include "gateway/clock.hpp"
#include "gateway/gateway_manager.hpp"
#include "gateway/target.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace terminal {

// The fixed limits of the terminal commands, shortened by tests.
struct Timing {
    // terminal_open's whole call (reaching the machine, the handshake and the reply).
    std::chrono::milliseconds open{15'000};
    // terminal_end's request.
    std::chrono::milliseconds end{15'000};
};

// The largest payload a daemon's frame may announce.
inline constexpr std::uint32_t k_max_frame = 1'048'576;
// Input messages a terminal queues before its senders wait.
inline constexpr std::size_t k_input_capacity = 256;
// Output the page may hold untaken before a terminal's pump stops reading from the
// machine (whose daemon then waits, as on any full socket), so that a machine that sends
// faster than the page reads neither grows this program nor loses output.
inline constexpr std::size_t k_max_held_output = 4 * 1024 * 1024;

// Frame kinds of a terminal stream.
inline constexpr std::uint8_t k_kind_data = 0;     // input to the daemon, output from it
inline constexpr std::uint8_t k_kind_resize = 1;   // to the daemon: cols, rows
inline constexpr std::uint8_t k_kind_exit = 2;     // from the daemon: exit code
inline constexpr std::uint8_t k_kind_restore = 4;  // from the daemon: cols, rows
inline constexpr std::uint8_t k_kind_ready = 5;    // from the daemon: empty

struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
};
// What the commands queue for a terminal's pump: input bytes or a size change.
using Input = std::variant<std::vector<std::uint8_t>, Resize>;

// The 4-byte payload of a size: cols then rows, each 16-bit big-endian.
[[nodiscard]] std::vector<std::uint8_t> size_payload(Resize size);

// Where a terminal's output goes: the page's channel. Each send is one message; false
// once the page's end is gone.
class OutputChannel {
public:
    virtual ~OutputChannel() = default;
    virtual bool send_bytes(std::vector<std::uint8_t> bytes) = 0;
    // A JSON text, sent as it stands.
    virtual bool send_json_text(std::string text) = 0;
    // Waits until the page can take more (true; also once its end is gone, which the
    // next send then tells), or until the wait is cancelled (false). A channel that keeps
    // no count of what the page holds has room at once.
    virtual asio::awaitable<bool> room() { co_return true; }
};

// The last message of a terminal whose stream side ended; keys sorted.
struct EndReason {
    enum class Kind : std::uint8_t { exit, closed } kind = Kind::closed;
    std::uint32_t code = 0;  // exit
    std::string message;     // closed

    static EndReason exit(std::uint32_t code) { return {Kind::exit, code, {}}; }
    static EndReason closed(std::string message) { return {Kind::closed, 0, std::move(message)}; }
    // {"code":<code>,"type":"exit"} or {"message":<text>,"type":"closed"}.
    std::string json() const;
    bool operator==(const EndReason&) const = default;
};

// One open terminal. Dropping it closes the input queue and the stop signal, which
// stops its pump without a last message.
struct Terminal {
    std::optional<std::string> page;
    gateway::ConnectTarget target;
    // The route the stream was opened by (the gateway link's dial options), which
    // terminal_end takes again.
    UpgradeOptions route;
    std::string session_id;
    std::uint64_t attachment_id = 0;
    core::QueueSender<Input> input;
    core::OneshotSender<std::monostate> stop;
};

// The ids of terminals: process-wide, from 1, taken only by opens that succeed.
inline std::atomic<std::uint64_t> NEXT_TERMINAL_ID{1};

class TerminalManager {
public:
    struct Options {
        Timing timing;
        std::shared_ptr<gateway::Clock> clock = gateway::steady_clock();
    };

    TerminalManager() : TerminalManager(Options{}) {}
    explicit TerminalManager(Options options) : m_options(std::move(options)) {}
    TerminalManager(const TerminalManager&) = delete;
    TerminalManager& operator=(const TerminalManager&) = delete;

    const Options& options() const { return m_options; }

    // Each holds the lock for its one map operation.
    asio::awaitable<void> insert(std::uint64_t id, Terminal terminal);
    // Removes and drops the entry; false when there was none.
    asio::awaitable<bool> remove(std::uint64_t id);
    asio::awaitable<std::optional<core::QueueSender<Input>>> input_of(std::uint64_t id);
    struct EndTarget {
        gateway::ConnectTarget target;
        UpgradeOptions route;
        std::string session_id;
        std::uint64_t attachment_id = 0;
    };
    asio::awaitable<std::optional<EndTarget>> end_target_of(std::uint64_t id);
    // The ids in the table, ascending.
    asio::awaitable<std::vector<std::uint64_t>> ids();

    // Removes and drops every terminal opened by a page other than `page`; terminals
    // opened without a page stay. Their pumps stop; their sessions go on on the machines.
    asio::awaitable<void> release_other_pages(std::string page);

private:
    Options m_options;
    core::AsyncMutex m_mutex;
    std::unordered_map<std::uint64_t, Terminal> m_terminals;  // guarded by m_mutex
};

// The stream-to-page side of a pump: reads frames until the stream ends and relays them
// (kind 0 as raw bytes, 4 and 5 as control messages, odd kinds and lengths skipped),
// reading the next frame only once the output has room.
// Ends with the exit code of kind 2, or closed: "the terminal stream is corrupt" (a frame
// over k_max_frame), "connection to the machine was lost (<error>)", "the window went
// away".
[[nodiscard]] asio::awaitable<EndReason> pump_output(BufferedReader& read, OutputChannel& output);

// The pump of terminal `id`: output, input and the stop signal raced, the entry removed,
// the last message sent when the output side ended, then the stream dropped.
asio::awaitable<void> run_terminal(OpenedStream stream, core::QueueReceiver<Input> input,
                                   core::OneshotReceiver<std::monostate> stop, std::shared_ptr<OutputChannel> output,
                                   std::shared_ptr<TerminalManager> terminals, std::uint64_t id);

// terminal_open's page arguments.
struct OpenRequest {
    std::string host_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::string> page;
    std::optional<std::string> chat;
    std::optional<std::string> cwd;
    std::optional<std::string> login;
};

struct Opened {
    std::uint64_t id = 0;
    std::string shell;
    // {"id":<id>,"shell":<shell>}.
    nlohmann::ordered_json json() const;
};

// The params of "pty.attach": {"chat","cols","cwd","login","rows"}, null where not given.
[[nodiscard]] nlohmann::json attach_params(const OpenRequest& request);

// Opens a terminal: the machine's target, "pty.attach" under the open limit, the checks
// of its result, a new id, the entry and the pump. Fails with "This machine is not
// connected.", "Timed out reaching the machine.", terminal_request's text, or the
// result checks' texts; nothing is left behind then.
[[nodiscard]] asio::awaitable<std::expected<Opened, std::string>> terminal_open(
    std::shared_ptr<gateway::GatewayManager> gateway, std::shared_ptr<TerminalManager> terminals, OpenRequest request,
    std::shared_ptr<OutputChannel> output);

// Queues input for a terminal, waiting while its queue is full. Fails with "terminal
// closed" when there is no such terminal or its pump has stopped.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send(std::shared_ptr<TerminalManager> terminals,
                                                                    std::uint64_t id, Input input);

// Lets go of a terminal; an unknown id is no error.
asio::awaitable<void> terminal_close(std::shared_ptr<TerminalManager> terminals, std::uint64_t id);

// Asks the daemon to end the terminal's session ("pty.end") on a new link; the entry
// stays until the pump sees the end. Fails with "terminal disconnected", "Timed out ending
// the terminal session" or terminal_request's text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> terminal_end(std::shared_ptr<TerminalManager> terminals,
                                                                            std::uint64_t id);

} // namespace terminal
