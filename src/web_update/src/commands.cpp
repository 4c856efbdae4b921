// The web-bundle commands over the managed WebUpdates.
#include "web_update/commands.hpp"

#include "web_update/web_updates.hpp"

#include <dispatch/command_call.hpp>
#include <replies/command_result_body.hpp>

namespace web_update {
namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// Shared by the status and check commands, so the page gets a report of the same shape from both,
// with updates on or off.
CommandOutcome reply_status(const WebUpdateStatus& status) {
    return kestrafin::reply_result(kestrafin::command_result_body(status));
}

CommandOutcome status_command(CommandCall& call) {
    auto updates = call.state<WebUpdates>("updates");
    // A failed state lookup is passed on as it is, while failures of the update work itself are
    // wrapped as rejection texts in the commands below.
    if (!updates) return std::unexpected(updates.error());
    if (!(*updates)->enabled()) return reply_status(WebUpdateStatus::off());
    return reply_status((*updates)->inner()->status());
}

asio::awaitable<CommandOutcome> check_command(CommandCall& call) {
    // Read before the state, so an argument error is reported even when updates are off.
    auto manual = call.optional_arg<bool>("manual");
    if (!manual) co_return std::unexpected(manual.error());
    auto updates = call.state<WebUpdates>("updates");
    if (!updates) co_return std::unexpected(updates.error());
    if (!(*updates)->enabled()) co_return reply_status(WebUpdateStatus::off());
    // This copy of the shared pointer keeps the Inner alive while the coroutine is suspended in
    // the check.
    std::shared_ptr<Inner> inner = (*updates)->inner();
    // A call without "manual" counts as an automatic check.
    auto checked = co_await inner->check(manual->value_or(false));
    if (!checked) co_return std::unexpected(kestrafin::reject_text(checked.error()));
    co_return reply_status(*checked);
}

asio::awaitable<CommandOutcome> apply_command(CommandCall& call) {
    auto updates = call.state<WebUpdates>("updates");
    if (!updates) co_return std::unexpected(updates.error());
    // Off is answered as a successful false and not as a rejection, in the same form as a false
    // from apply() itself.
    if (!(*updates)->enabled()) co_return kestrafin::reply_result(kestrafin::command_result_body(false));
    std::shared_ptr<Inner> inner = (*updates)->inner();
    auto applied = co_await inner->apply();
    if (!applied) co_return std::unexpected(kestrafin::reject_text(applied.error()));
    co_return kestrafin::reply_result(kestrafin::command_result_body(*applied));
}

asio::awaitable<CommandOutcome> booted_command(CommandCall& call) {
    auto updates = call.state<WebUpdates>("updates");
    if (!updates) co_return std::unexpected(updates.error());
    // Null is also the answer to a successful confirmation, so the page sees no difference between
    // the two.
    if (!(*updates)->enabled()) co_return kestrafin::reply_null();
    std::shared_ptr<Inner> inner = (*updates)->inner();
    auto done = co_await inner->booted();
    if (!done) co_return std::unexpected(kestrafin::reject_text(done.error()));
    co_return kestrafin::reply_null();
}

} // namespace

// Status is registered as synchronous because it awaits nothing; the other three wait for the
// store lock and must be coroutines. The first failed registration ends the function with its
// error, and the commands after it are not added.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_sync(CommandId::web_update_status, status_command));
    KF_TRY_VOID(registry.add_async(CommandId::web_update_check, check_command));
    KF_TRY_VOID(registry.add_async(CommandId::web_update_apply, apply_command));
    KF_TRY_VOID(registry.add_async(CommandId::web_update_booted, booted_command));
    return {};
}

} // namespace web_update
