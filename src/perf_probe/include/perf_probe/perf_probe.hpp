// The performance probe: when KESTRAFIN_PERF_PROBE names an existing directory, the
// program's own pages get window.__GW_PERF_PROBE__, record timing marks in
// "marks.jsonl" there and fetch numbered instructions ("cmd-<n>.json") from it through
// the IPC command `perf_probe`. The directory is the only channel to the harness; the
// program appends marks and reads command files, nothing else.
#pragma once

#include "dispatch/command_dispatch.hpp"
#include "webshell/plugin.hpp"

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace perf_probe {

namespace dir {
// The probe directory, decided once per process on first use; nothing when the probe is
// off.
const std::optional<std::filesystem::path>& DIR();
// The rule DIR() applies to the variable's value.
std::optional<std::filesystem::path> resolve(const char* value);
} // namespace dir

struct Timing {
    std::chrono::milliseconds next_wait{20000};  // how long "next" waits for its file
    std::chrono::milliseconds poll{15};          // how often it looks
};

// The time sources of the probe.
class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock milliseconds since the Unix epoch (0 before it), with the sub-millisecond part.
    virtual double unix_ms() const = 0;
    virtual std::chrono::steady_clock::time_point now() const = 0;
};
const Clock& system_clock();

// One `perf_probe` call: op "mark" or "next" with optional data, against `dir` (nothing:
// the probe is off). The error is the text the call is rejected with.
asio::awaitable<std::expected<nlohmann::json, std::string>> perf_probe(
    std::optional<std::filesystem::path> dir, std::string op, std::optional<nlohmann::json> data,
    Timing timing = {}, const Clock& clock = system_clock());

// The "perf-probe" shell plugin: without commands; when the probe is on, it carries the
// script that marks the program's own pages.
[[nodiscard]] std::expected<webshell::Plugin, webshell::ShellError> plugin();

// Registers the body of the IPC command `perf_probe`.
[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace perf_probe
