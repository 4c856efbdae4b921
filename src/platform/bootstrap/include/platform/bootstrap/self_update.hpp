// The local daemon's self-update: the gateway executable next to the program runs with
// the self-update arguments, detached in a process group of its own, with no deadline,
// its standard output and standard error appended to "logs/self-update.log" in the local
// daemon's data directory. A run that cannot start, or that ends in failure, becomes one
// failure record: emitted to the page as "gateway.update_failed" of the machine "local",
// then stored in LastUpdateFailure, with the last lines this run wrote to the log.
#pragma once

#include "update_report/failure_report.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::unix::bootstrap {

// Why a self-update runs: start-up found no daemon, or one that is behind.
enum class UpdateTrigger { provision, upgrade };

// "provision" or "upgrade".
[[nodiscard]] std::string_view trigger_text(UpdateTrigger trigger);

// The arguments of the start-up runs.
[[nodiscard]] const std::vector<std::string>& self_update_args();

// "gw" and the arguments, joined with single blanks: the run's name in log lines and in
// the failure record (the executable's path is not part of it).
[[nodiscard]] std::string command_text(const std::vector<std::string>& args);

// The most lines a failure record carries from the log (a signal adds one more).
inline constexpr std::size_t k_log_tail_lines = 20;
// The most bytes of this run's output read back for the tail: a longer output is read
// from its last MiB, without the line cut at its start.
inline constexpr std::size_t k_log_tail_bytes = 1 << 20;

// Starts `gw` with `args` as described above and spawns the task that watches it; true
// when the child started. Every false has been logged and reported already. Blocks the
// calling thread briefly for the file work and the start.
bool spawn_self_update(const std::filesystem::path& gw, const std::vector<std::string>& args, UpdateTrigger trigger,
                       const update_report::FailureReport& report);

// The last lines the run wrote to the log after `start_offset`: lines split at line feeds
// (a carriage return before one belongs to it), invalid UTF-8 replaced, blank lines
// dropped, at most k_log_tail_lines. Never fails: a read problem is logged and gives none.
[[nodiscard]] asio::awaitable<std::vector<std::string>> read_log_tail(std::filesystem::path log,
                                                                      std::uint64_t start_offset);

// The failure record: at_ms, command, exit_code (null without one), log_path, log_tail
// and trigger, keys in that (sorted) order.
[[nodiscard]] nlohmann::json failure_record(std::int64_t at_ms, UpdateTrigger trigger, const std::string& command,
                                            std::optional<std::int32_t> exit_code,
                                            const std::filesystem::path& log_path, std::vector<std::string> tail);

// Builds the record at the current time, emits it for the machine "local" and then stores
// it. Never fails.
void report_failure(const update_report::FailureReport& report, UpdateTrigger trigger, const std::string& command,
                    std::optional<std::int32_t> exit_code, const std::filesystem::path& log_path,
                    std::vector<std::string> tail);

} // namespace platform::unix::bootstrap
