// What editor launch needs of this computer: finding an editor's command along PATH and in
// "~/.local/bin", and starting it detached in a process group of its own, watched for
// the first seconds so that a command that fails at once reports its error.
#pragma once

#include "editor/launch.hpp"

#include "gw_process/command.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::unix::editor {

// Starts the prepared command and waits at most `window` for it: success when it is still
// running then or exited successfully; otherwise its trimmed standard error, or
// "<program> failed (<status>)". A start failure reads "could not run <program>: <error>".
// A task keeps waiting for the child, so it is always reaped.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> run_detached(gw_process::Command command,
                                                                             ::editor::LaunchTiming timing);

} // namespace platform::unix::editor

namespace platform::unix::linux::editor {

// The first regular file (links followed, any mode) named by one of `commands` in the
// directories of PATH (an empty entry is the working directory), then "~/.local/bin";
// every command is looked for in every directory before the next command.
[[nodiscard]] std::optional<std::filesystem::path> editor_location(std::span<const std::string_view> commands);

// Runs `program` with one argument, standard input and output on the null device,
// standard error captured, in a new process group (run_detached).
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> editor_launch(const std::filesystem::path& program,
                                                                              std::string argument,
                                                                              ::editor::LaunchTiming timing = {});

} // namespace platform::unix::linux::editor
