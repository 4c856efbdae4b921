// Sending this program's own gateway executable to a machine (`gateway_push_gw`): the
// package (the whole file gzip-compressed, with the SHA-256 of the file), the upload
// route through the daemon's upload methods, and the terminal route for daemons without
// them, which types the package into a shell on the machine and starts its self-update.
#pragma once

#include "bundled_gw/sidecar.hpp"
#include "events/gw_events.hpp"
#include "gateway/clock.hpp"
#include "gateway/error.hpp"
#include "gateway/gateway_manager.hpp"
#include "gateway/raw.hpp"
#include "terminal/stream.hpp"

#include <dispatch/command_dispatch.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace push_gw {

struct Timing {
    // Opening the terminal, and each wait for a marker in it.
    std::chrono::milliseconds terminal_open{60'000};
    std::chrono::milliseconds marker{60'000};
};

inline constexpr std::size_t k_chunk_bytes = 262'144;
inline constexpr std::size_t k_piece_chars = 32'768;
inline constexpr std::size_t k_log_lines = 6;
// The largest terminal frame a wait reads; a longer one ends the wait.
inline constexpr std::uint32_t k_max_terminal_frame = 8'388'608;
// The longest answer a marker's line may carry (the self-update log of "GW5:" is the
// longest the lines ask for); a wait whose answer grows past it fails.
inline constexpr std::size_t k_max_answer_bytes = 1'048'576;
// The platform this build's gw runs on.
inline constexpr std::string_view k_own_platform = "linux-x86_64";

// The prepared package: the file gzip-compressed (one member, level 6, modification time
// 0, no name, comment or extra field), the SHA-256 of the file in lower-case hex, and the
// sidecar's version.
struct Package {
    std::vector<std::uint8_t> compressed;
    std::string sha256;
    std::string version;
};

// Reads, hashes and compresses the file; blocking. Fails with "reading <path>: <error>"
// or "compressing gw: <error>".
[[nodiscard]] std::expected<Package, std::string> prepare_package(const std::filesystem::path& path,
                                                                  std::string version);

// (sent, total), in compressed bytes.
using Progress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// The progress reporter of a push: "gateway.push_progress" {"sent","total","version"}
// for the machine through the page's gateway events.
[[nodiscard]] Progress events_progress(std::shared_ptr<events::GwEvents> events, std::string host_id,
                                       std::string version);

// What a push needs of the program; tests give their own.
struct Services {
    std::shared_ptr<gateway::GatewayManager> gateway;
    std::shared_ptr<events::GwEvents> events;
    std::shared_ptr<bundled_gw::Sidecar> sidecar;  // the process's when empty
    std::string signature;                          // the embedded signature as built
    Timing timing;
    std::shared_ptr<gateway::Clock> clock = gateway::steady_clock();
};

struct PushOptions {
    bool when_idle = false;
    bool allow_downgrade = false;
};

// The upload route from "gateway.upload_begin" on (steps 5 to 9): the daemon's result of
// "gateway.install_upload" as it came, the terminal route's {"state":"started"} when the
// daemon does not know the upload methods, or the failure.
[[nodiscard]] asio::awaitable<gateway::Answer> upload(const Services& services, std::string host_id,
                                                      const Package& package, std::optional<std::string> signature,
                                                      PushOptions options, Progress progress);

// The whole command: the sidecar, its version, the package, the signature, the upload.
[[nodiscard]] asio::awaitable<gateway::Answer> push_gw(Services services, std::string host_id, PushOptions options);

// The platform name of a "GW1:" answer: "Darwin" as "macos", "Linux" as "linux", other
// systems lower-cased; "arm64" as "aarch64".
[[nodiscard]] std::string uname_platform(std::string_view answer);

// One terminal on the machine and what of its output a wait still needs. A wait keeps
// no more than a marker's length less one byte of the output before its marker (what
// could be the marker's beginning), then the answer up to its line feed; the output after
// that line feed stays for the next wait. However much the machine sends, a wait holds at
// most one frame, that tail and k_max_answer_bytes.
class Term {
public:
    Term(terminal::OpenedStream stream, std::shared_ptr<gateway::Clock> clock, std::chrono::milliseconds limit)
        : m_stream(std::move(stream)), m_clock(std::move(clock)), m_limit(limit) {}

    // The rest of the line after the marker's first appearance, once its line feed has
    // come, trailing carriage returns removed; the output up to that line feed is
    // dropped. Fails with "the machine stopped answering in the terminal", "the terminal
    // on that machine closed (the shell exited)", "... closed (<error>)" or, for an answer
    // longer than k_max_answer_bytes, "the machine's answer in the terminal is longer than
    // 1 MiB".
    [[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> until(std::string marker);
    // Types text as one data frame; fails with "the terminal connection failed: <error>".
    [[nodiscard]] asio::awaitable<std::expected<void, std::string>> send(std::string text);

private:
    asio::awaitable<std::optional<std::string>> read_frame();
    // Looks at what the buffer holds for the marker: the answer once its line has ended,
    // a failure once it is too long, else nothing, the buffer cut to what may still count.
    std::optional<std::expected<std::string, std::string>> take(std::string_view marker);

    terminal::OpenedStream m_stream;
    std::shared_ptr<gateway::Clock> m_clock;
    std::chrono::milliseconds m_limit;
    // Output not consumed yet: at the start of a wait what the last answer left; while the
    // marker has not come, at most its length less one byte and the frame read last; after
    // it, the answer so far.
    std::vector<std::uint8_t> m_buffer;
    // The state of the wait under way: whether its marker came (the buffer then begins
    // with the answer), and how much of the answer was searched for its line feed.
    bool m_marker_seen = false;
    std::size_t m_searched = 0;
};

// The lines typed into the shell, each ending with a line feed.
[[nodiscard]] std::vector<std::string> typed_lines(std::size_t base64_length);

// The terminal route: {"state":"started"} or a transport failure.
[[nodiscard]] asio::awaitable<gateway::Answer> push_through_terminal(const Services& services, std::string host_id,
                                                                     std::span<const std::uint8_t> compressed,
                                                                     std::string sha256, std::string version,
                                                                     Progress progress);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace push_gw
