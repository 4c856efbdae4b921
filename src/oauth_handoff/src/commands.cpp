// The hand-off command bodies: the "state" argument, the managed AccountManager, and the
// reply or the failure text as a bare JSON string.
#include "oauth_handoff/commands.hpp"

#include "oauth_handoff/oauth_handoff.hpp"

#include <core/result.hpp>
#include <replies/command_result_body.hpp>

namespace oauth_handoff {
namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// The state argument and the manager. A state that is not one is refused before the
// account is looked at.
struct Inputs {
    std::string state;
    std::shared_ptr<account::AccountManager> manager;
};

std::expected<Inputs, kestrafin::Rejection> inputs(const CommandCall& call) {
    auto state = call.arg<std::string>("state");
    if (!state) return std::unexpected(state.error());
    if (!is_state(*state)) return std::unexpected(kestrafin::reject_text(bad_state_text));
    auto manager = call.state<account::AccountManager>("account");
    if (!manager) return std::unexpected(manager.error());
    return Inputs{std::move(*state), std::move(*manager)};
}

} // namespace

asio::awaitable<CommandOutcome> oauth_handoff_register_command(CommandCall& call) {
    auto in = inputs(call);
    if (!in) co_return std::unexpected(in.error());
    auto url = co_await register_state(*in->manager, std::move(in->state));
    if (!url) co_return std::unexpected(kestrafin::reject_text(url.error()));
    co_return kestrafin::reply_result(kestrafin::command_result_body(*url));
}

asio::awaitable<CommandOutcome> oauth_handoff_take_command(CommandCall& call) {
    auto in = inputs(call);
    if (!in) co_return std::unexpected(in.error());
    auto taken = co_await take(*in->manager, std::move(in->state));
    if (!taken) co_return std::unexpected(kestrafin::reject_text(taken.error()));
    co_return kestrafin::reply_result(kestrafin::command_result_body(*taken));
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_async(CommandId::oauth_handoff_register, oauth_handoff_register_command));
    KF_TRY_VOID(registry.add_async(CommandId::oauth_handoff_take, oauth_handoff_take_command));
    return {};
}

} // namespace oauth_handoff
