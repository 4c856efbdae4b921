// Arguments, managed states and replies of the machine-list commands.
#include "machines/commands.hpp"

#include "machines/auto_link.hpp"
#include "machines/connect_p2p.hpp"
#include "machines/refresh.hpp"

#include <core/result.hpp>
#include <replies/command_result_body.hpp>

namespace machines {
namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// Turns page calls into account-machine operations and their results into dispatcher outcomes.
// Each command reads its arguments first and returns the argument's own rejection before starting
// any work, then awaits the operation on a shared copy of the app services. The four account
// commands answer with a machine list and reject with plain text, while the connect command
// answers null and rejects with a JSON error. Nothing is callable until `register_commands` has
// bound the handlers to their ids.
account::App app_of(const CommandCall& call) { return std::make_shared<const kestrafin::AppServices>(call.app()); }

CommandOutcome reply(const AccountMachines& list) {
    return kestrafin::reply_result(kestrafin::command_result_body(list));
}

asio::awaitable<CommandOutcome> account_machines_command(CommandCall& call) {
    // The shared pointer goes into the coroutine by value, so the services stay alive while it is
    // suspended.
    account::App app = app_of(call);
    // There is no error branch because `refresh` never fails: with the site unreachable the call
    // still succeeds, and the list's "error" says why.
    AccountMachines list = co_await refresh(std::move(app));
    co_return reply(list);
}

asio::awaitable<CommandOutcome> account_machine_approve_command(CommandCall& call) {
    auto code = call.arg<std::string>("code");
    if (!code) co_return std::unexpected(code.error());
    auto manager = call.state<account::AccountManager>("account");
    if (!manager) co_return std::unexpected(manager.error());
    auto credentials = (*manager)->bearer();
    // Without credentials the call ends here, before a request is sent.
    if (!credentials) co_return std::unexpected(kestrafin::reject_text(sign_in_text));
    // `approve` takes the manager by reference, so the local `manager` has to stay in scope until
    // this await finishes.
    auto approved = co_await approve(**manager, std::move(*credentials), std::move(*code));
    if (!approved) co_return std::unexpected(kestrafin::reject_text(approved.error()));
    account::App app = app_of(call);
    // The approval already stands at this point; if this refresh cannot fetch, the reply is still
    // a success, with the problem in the list's "error".
    AccountMachines list = co_await refresh(std::move(app));
    co_return reply(list);
}

asio::awaitable<CommandOutcome> account_machine_remove_command(CommandCall& call) {
    auto id = call.arg<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    account::App app = app_of(call);
    auto removed = co_await account_machine_remove(std::move(app), std::move(*id));
    if (!removed) co_return std::unexpected(kestrafin::reject_text(removed.error()));
    // The removal has already refreshed, so its list is sent as it is, without a second fetch.
    co_return reply(*removed);
}

asio::awaitable<CommandOutcome> account_link_host_command(CommandCall& call) {
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    account::App app = app_of(call);
    auto linked = co_await account_link_host(std::move(app), std::move(*host_id));
    if (!linked) co_return std::unexpected(kestrafin::reject_text(linked.error()));
    co_return reply(*linked);
}

asio::awaitable<CommandOutcome> gw_connect_p2p_command(CommandCall& call) {
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    auto manager = call.state<gateway::GatewayManager>("manager");
    if (!manager) co_return std::unexpected(manager.error());
    account::App app = app_of(call);
    auto connected = co_await gateway::gw_connect_p2p(std::move(app), std::move(*manager), std::move(*host_id));
    // The rejection carries the gateway error as JSON, not through `reject_text` as in the other
    // commands, so the page receives a structured value.
    if (!connected) co_return std::unexpected(kestrafin::Rejection{nlohmann::json(gateway::gateway_error_json(connected.error()))});
    // Null means the target was handed over, not that the connection is up.
    co_return kestrafin::reply_null();
}

} // namespace

std::expected<std::vector<NetMachine>, kestrafin::Rejection> read_net_machines_arg(const CommandCall& call) {
    return call.arg<std::vector<NetMachine>>("machines");
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    // A registration that fails returns its error at once, and the commands after it are not
    // registered.
    KF_TRY_VOID(registry.add_async(CommandId::account_machines, account_machines_command));
    KF_TRY_VOID(registry.add_async(CommandId::account_machine_approve, account_machine_approve_command));
    KF_TRY_VOID(registry.add_async(CommandId::account_machine_remove, account_machine_remove_command));
    KF_TRY_VOID(registry.add_async(CommandId::account_link_host, account_link_host_command));
    KF_TRY_VOID(registry.add_async(CommandId::gw_connect_p2p, gw_connect_p2p_command));
    return {};
}

} // namespace machines
