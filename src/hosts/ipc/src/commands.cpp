// Bodies, arguments and replies of `host_forget` and `pairing_save`.
#include "hosts/commands.hpp"

#include "hosts/gateway_update.hpp"
#include "hosts/install.hpp"

#include <account/account_manager.hpp>
#include <account/relay_endpoint.hpp>
#include <core/result.hpp>
#include <dispatch/command_call.hpp>
#include <events/webview_event_sink.hpp>
#include <machines/auto_link.hpp>
#include <platform/unix/data_dir.hpp>
#include <replies/command_result_body.hpp>

namespace hosts {

// Carries out the host commands in two layers: the bodies work on a manager, account and stores
// handed to them, and the command functions fetch those from the call, read the page's arguments
// and turn results into replies. Control enters through the registration at the end, which binds a
// command id to each command function. A missing service or bad argument ends a command before its
// body runs, so nothing has changed by then. Forgetting and saving follow a fixed order in which
// the first failing store stops the rest, and steps already done are not undone.
asio::awaitable<std::expected<void, std::string>> host_forget(std::shared_ptr<gateway::GatewayManager> manager,
                                                             std::string host_id, pairings::PairingStore pairings,
                                                             ssh_hosts::SshHostStore ssh_hosts) {
    // Checked before anything else, so a refused "local" keeps its connection and its stored
    // entries.
    if (host_id == "local") co_return std::unexpected(std::string("this machine's own gateway can't be removed"));
    // The id is passed without a move because both removals below still need it. Ending the
    // connection comes first, so it is gone even when a store then fails.
    co_await manager->forget(host_id);
    // A failure here leaves the SSH host in place; calling the command again goes through all
    // three steps from the start.
    if (auto removed = pairings.remove(host_id); !removed) co_return std::unexpected(std::move(removed).error());
    if (auto removed = ssh_hosts.remove(host_id); !removed) co_return std::unexpected(std::move(removed).error());
    co_return std::expected<void, std::string>{};
}

// The order is save, then register: an endpoint is offered for dialling only once its pairing is
// stored.
asio::awaitable<std::expected<void, std::string>> pairing_save(std::shared_ptr<account::AccountManager> account,
                                                              std::string host_id, std::string pairing,
                                                              pairings::PairingStore pairings) {
    // The store does the checking, and its error text reaches the page unchanged.
    if (auto saved = pairings.save(host_id, pairing); !saved) co_return std::unexpected(std::move(saved).error());
    // An id that is not a relay one gives no endpoint, and the command still succeeds with just
    // the pairing saved.
    if (auto endpoint = account::RelayEndpoint::gateway_of_host(host_id))
        co_await account->register_for_dial(std::move(*endpoint));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, HostError>> host_connect(std::shared_ptr<gateway::GatewayManager> manager,
                                                                    std::string host_id,
                                                                    std::shared_ptr<gateway::EventSink> sink) {
    // The comparison is exact: "Local" or "local " is refused like any other id, and the message
    // quotes the id as it was received.
    if (host_id != "local") {
        co_return std::unexpected(HostError{"unknown host `" + host_id +
                                                "` — only this machine connects here; other machines connect by "
                                                "pairing string",
                                            false});
    }
    co_await manager->connect(std::move(host_id), gateway::LocalTarget{}, std::move(sink));
    // The path comes from the platform's own lookup and not from the connection, so it is the same
    // for a first and a repeated connect.
    co_return platform::unix::local_endpoint();
}

// Both keys are present in every error, so the page can read needs_interactive without testing for
// it.
nlohmann::json host_error_json(const HostError& error) {
    return {{"message", error.message}, {"needs_interactive", error.needs_interactive}};
}

namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// Shared by the commands that have no value to give: success becomes a null reply and failure a
// plain text rejection, unlike connect and install, which reject with an object.
CommandOutcome reply(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(kestrafin::reject_text(done.error()));
    return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> host_forget_command(CommandCall& call) {
    auto manager = call.state<gateway::GatewayManager>("manager");
    if (!manager) co_return std::unexpected(manager.error());
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    // Stores are opened for each call and only after the arguments are read; a missing hostId
    // returns before this point.
    pairings::PairingStore pairings = pairings::PairingStore::in_data_dir();
    ssh_hosts::SshHostStore ssh_hosts = ssh_hosts::SshHostStore::in_data_dir();
    auto done = co_await host_forget(std::move(*manager), std::move(*host_id), std::move(pairings), std::move(ssh_hosts));
    co_return reply(std::move(done));
}

asio::awaitable<CommandOutcome> host_connect_command(CommandCall& call) {
    auto manager = call.state<gateway::GatewayManager>("gwManager");
    if (!manager) co_return std::unexpected(manager.error());
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    // Made anew for each connect from the application's states, and handed over to the body, which
    // gives it to the manager.
    auto sink = std::make_shared<events::WebviewEventSink>(call.app().states);
    auto connected = co_await host_connect(std::move(*manager), std::move(*host_id), std::move(sink));
    // The rejection carries the JSON object itself, so the page gets message and needs_interactive
    // as fields.
    if (!connected) co_return std::unexpected(kestrafin::Rejection{host_error_json(connected.error())});
    // With the daemon connected: its endpoint goes to the account, and it is linked to the
    // signed-in user. Both run on their own and do nothing while signed out.
    auto app = std::make_shared<const kestrafin::AppServices>(call.app());
    // The heap copy of the services is what the background work holds, since it may still run
    // after this call has ended and its CommandCall is gone. It starts only after a successful
    // connect.
    account::spawn_register_local_gateway(app);
    machines::spawn_auto_link(app, "local");
    // The reply is the socket path, and it does not wait for the two tasks started above.
    co_return kestrafin::reply_json(*connected);
}

asio::awaitable<CommandOutcome> pairing_save_command(CommandCall& call) {
    auto account = call.state<account::AccountManager>("account");
    if (!account) co_return std::unexpected(account.error());
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    auto pairing = call.arg<std::string>("pairing");
    if (!pairing) co_return std::unexpected(pairing.error());
    pairings::PairingStore pairings = pairings::PairingStore::in_data_dir();
    auto done = co_await pairing_save(std::move(*account), std::move(*host_id), std::move(*pairing), std::move(pairings));
    co_return reply(std::move(done));
}

// The release host the commands use: one the application manages (tests do), else the
// program's own.
std::shared_ptr<const provision::ReleaseContext> release_context(const CommandCall& call) {
    // The states pointer may be null, in which case the lookup is skipped and the program's own
    // context is used.
    if (call.app().states) {
        if (auto managed = call.app().states->try_get<provision::ReleaseContext>()) return managed;
    }
    // The standard context is not owned here, so the deleter does nothing; a default one would try
    // to delete an object that was never allocated for this pointer. Callers can then hold both
    // kinds of context in the same way.
    return std::shared_ptr<const provision::ReleaseContext>(&provision::ReleaseContext::standard(),
                                                            [](const provision::ReleaseContext*) {});
}

asio::awaitable<CommandOutcome> host_install_command(CommandCall& call) {
    auto alias = call.arg<std::string>("alias");
    if (!alias) co_return std::unexpected(alias.error());
    auto account = call.state<account::AccountManager>("account");
    if (!account) co_return std::unexpected(account.error());
    auto context = release_context(call);
    InstallSeam seam;
    // The seam holds a bare pointer, so the local context must stay alive until host_install has
    // been awaited. Passing a temporary's get() instead could leave it dangling when the
    // application manages the context.
    seam.provision.release = context.get();
    auto installed = co_await host_install(std::move(*account), std::move(*alias), std::move(seam));
    // Converted from the ordered form to plain JSON, which is what a rejection holds.
    if (!installed) co_return std::unexpected(kestrafin::Rejection{nlohmann::json(host_error_json(installed.error()))});
    co_return kestrafin::reply_result(kestrafin::command_result_body(*installed));
}

CommandOutcome host_list_command(CommandCall&) {
    // Needs no argument or service and never waits, which is why it is the one command registered
    // as synchronous.
    return kestrafin::reply_result(kestrafin::command_result_body(host_list()));
}

asio::awaitable<CommandOutcome> gw_latest_release_command(CommandCall& call) {
    auto context = release_context(call);
    // The context is passed by reference and kept alive by the local pointer across the wait.
    // Having no version is not an error here: the empty optional goes into the reply body.
    std::optional<std::string> version = co_await gw_latest_release(*context);
    co_return kestrafin::reply_result(kestrafin::command_result_body(version));
}

asio::awaitable<CommandOutcome> update_local_gateway_command(CommandCall&) {
    // With the default seam this uses the process-wide sidecar, a limit of 300 s and 1 MiB kept of
    // each output stream.
    auto updated = co_await update_local_gateway();
    if (!updated) co_return std::unexpected(kestrafin::reject_text(updated.error()));
    co_return kestrafin::reply_result(kestrafin::command_result_body(*updated));
}

} // namespace

// Registration stops at the first id the registry refuses and passes that error on; ids added
// before it stay registered.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_async(CommandId::host_connect, host_connect_command));
    KF_TRY_VOID(registry.add_async(CommandId::host_forget, host_forget_command));
    KF_TRY_VOID(registry.add_async(CommandId::pairing_save, pairing_save_command));
    KF_TRY_VOID(registry.add_async(CommandId::host_install, host_install_command));
    KF_TRY_VOID(registry.add_sync(CommandId::host_list, host_list_command));
    KF_TRY_VOID(registry.add_async(CommandId::gw_latest_release, gw_latest_release_command));
    KF_TRY_VOID(registry.add_async(CommandId::update_local_gateway, update_local_gateway_command));
    return {};
}

} // namespace hosts
