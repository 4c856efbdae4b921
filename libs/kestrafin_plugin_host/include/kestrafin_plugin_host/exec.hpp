// The rules a plugin's request to run a program on this computer must meet, and the child
// command built for it: bare declared program names, bounded arguments, input and
// environment, refused loader variables, programs found on this computer's own disks, and
// an environment rebuilt from an allow-list in a session of its own.
#pragma once

#include "kestrafin_plugin_host/channel.hpp"

#include "core/json_read.hpp"
#include "gw_process/command.hpp"
#include "gw_protocol/plugin.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrafin_plugin_host::exec {

inline constexpr std::size_t k_program_name_bytes = 64;
inline constexpr std::size_t k_max_args = 256;
inline constexpr std::size_t k_max_arg_bytes = 262'144;
inline constexpr std::size_t k_max_stdin_bytes = 262'144;
inline constexpr std::size_t k_max_env = 64;
inline constexpr std::size_t k_env_name_bytes = 128;
inline constexpr std::size_t k_env_value_bytes = 32'768;

// The request to run a program, as read from the params of "process.run".
struct ProcessParams {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::optional<std::uint64_t> timeout_ms;  // "timeoutMs"
    std::optional<std::string> stdin_text;    // "stdin"
    std::optional<std::map<std::string, std::string>> env;
    bool operator==(const ProcessParams&) const = default;
};

// Reads "program", "args", "cwd", "timeoutMs", "stdin" and "env"; any other member is
// refused.
[[nodiscard]] core::json::Result<ProcessParams> read_json(const core::json::Value& value,
                                                          core::json::Tag<ProcessParams>);

// Judges the request against the declared program names and the fixed bounds; the first
// rule broken decides the error. `cwd` and `timeoutMs` are not looked at.
[[nodiscard]] std::expected<void, PluginCallError> check_process(const ProcessParams& params,
                                                                 std::span<const std::string> declared);

// Whether a child may never be given a variable of this name (case-sensitive): those that
// change how programs load code, those through which a declared program would start, find
// or configure another program (PATH, pagers, editors, askpass and ssh commands, git
// configuration and repository locations, HOME and XDG_CONFIG_HOME), and those through
// which git, gh and what they run load code of the caller's (Perl module paths, git's
// difftool helpers and test switches, character-set converters, gpg's settings, man's
// pager and options, bash's trace prompt, gh's extensions folder).
[[nodiscard]] bool env_refused(std::string_view name);

// "git" as it stands; any other name looked up along this process's PATH. Nothing when
// PATH is unset or nothing is found.
[[nodiscard]] std::optional<std::filesystem::path> resolve_program(std::string_view name);

// Whether a path lies on a local file system.
using LocalDiskCheck = std::function<bool(const std::filesystem::path&)>;

// The canonical path of the program to run. Fails with NotFound when it is missing or
// cannot be resolved, PermissionDenied when it lives on a network file system.
[[nodiscard]] std::expected<std::filesystem::path, PluginCallError> resolve_local_program(std::string_view name);
// The same with the file-system test given.
[[nodiscard]] std::expected<std::filesystem::path, PluginCallError> resolve_local_program(std::string_view name,
                                                                                          const LocalDiskCheck& is_local);

// The child's command, not yet started: the program with its arguments (no shell), an
// environment rebuilt from nothing, the working directory, standard input from the null
// device, standard output and error piped, and a session of its own.
[[nodiscard]] gw_process::Command scrubbed(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const std::filesystem::path& cwd);

// The variables `scrubbed` copies from this process when they are set, in order.
[[nodiscard]] std::span<const std::string_view> passed_variables();
// The fixed values `scrubbed` sets after them.
[[nodiscard]] std::span<const std::pair<std::string_view, std::string_view>> fixed_variables();

} // namespace kestrafin_plugin_host::exec
