// The managed SSH configuration: "~/.ssh/kestrafin_config" with one Host block per named
// machine, whose ProxyCommand runs `gw ssh-proxy` against the program's proxy socket, and
// the line "Include kestrafin_config" at the top of "~/.ssh/config" that makes OpenSSH
// read it. Nothing is kept in memory; the state lives in those files (and the one-time
// backup "config.kestrafin-backup"). Every operation blocks on file I/O.
//
// Page input never reaches the file unchecked: a word holding a control byte (below 0x20
// or 0x7F) or a backslash would end the ProxyCommand line early, turning the rest into
// directives of a file OpenSSH reads first, or make OpenSSH refuse the whole file. Such a
// machine id gets no block; such a gateway or socket path fails the write.
#pragma once

#include "gw_fs/write_atomic.hpp"
#include "machines/book.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace editor::ssh_config {

using IoError = gw_fs::IoError;

inline constexpr std::string_view k_include_line = "Include kestrafin_config";
inline constexpr std::string_view k_managed_name = "kestrafin_config";
inline constexpr std::string_view k_backup_name = "config.kestrafin-backup";
inline constexpr std::string_view k_header = "# Managed by Kestrafin. Rewritten when machines change; edits are lost.";

// The host alias of a machine name: the name and ".kestrafin" for a usable name (non-empty,
// only "a"-"z", "0"-"9" and "-", not starting with "-"), else nothing.
[[nodiscard]] std::optional<std::string> host_alias(std::string_view name);

// Whether a word can stand in the file: no byte below 0x20, no 0x7F, no backslash.
[[nodiscard]] bool carriable(std::string_view word);

// A word of the ProxyCommand line: unchanged when non-empty and made only of ASCII letters,
// digits and "+,-./:_@"; otherwise single-quoted with each "'" written as "'\''". Then
// every "%" is doubled, inside quotes too.
[[nodiscard]] std::string proxy_word(std::string_view word);

// The whole managed file: the header line, then one block per alias (sorted by alias,
// then machine id; of equal aliases only the lowest id), each line ending in "\n".
// Machines without an alias or whose id cannot be carried get no block (the latter with a
// warning naming the id). Fails only when the gateway or socket path cannot be carried:
// "<path> holds a character an SSH configuration cannot carry".
[[nodiscard]] std::expected<std::string, IoError> render(const std::vector<machines::NetMachine>& machines,
                                                         const std::filesystem::path& gateway,
                                                         const std::filesystem::path& socket);

// The machine ids that get a block of their own in the rendered file, by alias.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> blocks(const std::vector<machines::NetMachine>& machines);

// The alias routed to `host_id` in the rendered file, or nothing when that machine has no
// block of its own (no usable name, its id cannot be carried, or a lower id owns the name).
[[nodiscard]] std::optional<std::string> alias_of(const std::vector<machines::NetMachine>& machines,
                                                  std::string_view host_id);

// The gateway executable for ProxyCommand: GW_SSH_PROXY_BIN when set and not empty, else
// "gw" next to the running program; fails (not found) with "no bundled gw next to the app".
[[nodiscard]] std::expected<std::filesystem::path, IoError> gateway_executable();

// Whether the include is in effect for all hosts in the text of "~/.ssh/config": it
// appears before any line whose first word (up to whitespace or "=") is "host" or "match"
// in any case.
[[nodiscard]] bool include_in_effect(std::string_view text);

// include_in_effect of "~/.ssh/config"; false on any failure.
[[nodiscard]] bool include_present();

// Puts the include line first in "~/.ssh/config" (creating "~/.ssh" 0700 and the file
// when missing, taking the backup once before the first edit).
[[nodiscard]] std::expected<void, IoError> install_include();

// The text with every include line removed; all other bytes stay.
[[nodiscard]] std::string without_include(std::string_view text);

// Replaces the real file behind `path` (links followed) with `content`, keeping its mode.
[[nodiscard]] std::expected<void, IoError> write_in_place(const std::filesystem::path& path, std::string_view content);

// Writes the managed file for the machines, only while the include is present and only
// when its bytes change. Fails with "no home directory", "no bundled gw next to the app",
// the path text of render, "<path> did not retain mode 0600" or the platform's error.
[[nodiscard]] std::expected<void, IoError> write_machines(const std::vector<machines::NetMachine>& machines,
                                                          const std::filesystem::path& socket);

// Removes every include line from "~/.ssh/config" and deletes the managed file; the backup
// stays. Succeeds when neither file exists.
[[nodiscard]] std::expected<void, IoError> uninstall();

} // namespace editor::ssh_config
