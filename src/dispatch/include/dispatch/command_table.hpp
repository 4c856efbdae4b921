// `command_table`: the fixed list of the application's 147 IPC command names with the
// road each takes (synchronous on the main thread, or a task on the async runtime),
// generated from the permission data, and the allocation-free name matching.
#pragma once

#include <authority/application_commands.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrafin {

enum class Road : std::uint8_t { sync, async };

enum class CommandId : std::uint16_t {
#define KF_COMMAND_ID(name, road) name,
    KF_APPLICATION_COMMANDS(KF_COMMAND_ID)
#undef KF_COMMAND_ID
};

struct CommandSpec {
    std::string_view name;
    Road road;
};

namespace detail {
inline constexpr CommandSpec command_specs[] = {
#define KF_COMMAND_SPEC(name, road) {#name, Road::road},
    KF_APPLICATION_COMMANDS(KF_COMMAND_SPEC)
#undef KF_COMMAND_SPEC
};
} // namespace detail

inline constexpr std::size_t command_count = std::size(detail::command_specs);

// The table in permission-set order; a CommandId is an index into it.
constexpr std::span<const CommandSpec> command_table() { return detail::command_specs; }
constexpr const CommandSpec& command_spec(CommandId id) { return detail::command_specs[static_cast<std::size_t>(id)]; }

// Matches a name exactly (bytes, case-sensitive, no trimming): the length selects a
// group, then the name is compared with that group's names a word at a time. Allocates
// nothing; nullopt for a name outside the table.
std::optional<CommandId> find_command(std::string_view name);

// The lengths that have names (for tests and diagnostics).
bool has_names_of_length(std::size_t length);

} // namespace kestrafin
