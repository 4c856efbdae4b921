// `command_dispatch`: the single door from the page to native code. The shell calls it on
// the main thread for every call that passed the access check
// (authority::CommandAuthority::resolve_access); it matches the name in the command
// table and runs the command's body on its road:
//   - synchronous: the body runs inside the call and the reply is finished before
//     command_dispatch returns;
//   - asynchronous: the call moves into a detached task on the async runtime and
//     command_dispatch returns at once; the task reads the arguments, runs the body and
//     finishes the reply from a runtime worker.
// A name outside the table returns false and leaves the reply unanswered: the shell
// then answers "Command <name> not found" itself. A command whose area is not part of
// this build answers "<name> is not available in this build" on its road, before
// reading any argument.
//
// Areas register their bodies with a CommandRegistry once at start-up
// (register_all_commands, in src/commands at the program's top, calls each area's own function).
#pragma once

#include "dispatch/command_call.hpp"

#include <array>
#include <functional>
#include <memory>

namespace kestrafin {

using SyncBody = std::function<CommandOutcome(CommandCall&)>;
using AsyncBody = std::function<asio::awaitable<CommandOutcome>(CommandCall&)>;

class CommandRegistry {
public:
    // Sets the body of a command. Fails when the body's kind does not match the command's
    // road or the command already has a body.
    [[nodiscard]] std::expected<void, std::string> add_sync(CommandId id, SyncBody body);
    [[nodiscard]] std::expected<void, std::string> add_async(CommandId id, AsyncBody body);

    const SyncBody* sync_body(CommandId id) const;
    const AsyncBody* async_body(CommandId id) const;
    bool has_body(CommandId id) const;

private:
    std::array<SyncBody, command_count> m_sync;
    std::array<AsyncBody, command_count> m_async;
};

// The text of a command that has no body in this build.
std::string not_available_text(std::string_view name);

class Dispatcher {
public:
    Dispatcher(AppServices app, CommandRegistry bodies);

    // See the file comment. Returns true when the name is in the table (the call is then
    // answered exactly once), false otherwise (the call is dropped unanswered).
    bool dispatch(Call call) const;

private:
    struct Shared;
    std::shared_ptr<const Shared> m_shared;
};

// The shell's entry point: dispatcher.dispatch(call).
inline bool command_dispatch(const Dispatcher& dispatcher, Call call) { return dispatcher.dispatch(std::move(call)); }

// Runs one body on the given road outside the table, exactly as the dispatcher runs
// table commands (argument failures, exactly-once reply, task on the runtime for the
// asynchronous road). For shell-side commands and tests.
void run_sync_body(std::shared_ptr<const AppServices> app, Call call, const SyncBody& body);
void run_async_body(std::shared_ptr<const AppServices> app, Call call, AsyncBody body);

} // namespace kestrafin
