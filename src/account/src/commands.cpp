// The account command bodies: the managed AccountManager, the application handle, the
// operation, and the status as the reply.
#include "account/commands.hpp"

#include "blocking.hpp"

#include <core/result.hpp>

namespace account {
namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// Copies the application services into shared ownership, because the manager's coroutines and the
// tasks they spawn keep this handle and may still run after the command call is gone.
App app_of(const CommandCall& call) { return std::make_shared<const kestrafin::AppServices>(call.app()); }

CommandOutcome reply(const AccountStatus& status) { return kestrafin::JsonBody{account_status_body(status)}; }

} // namespace

// Reads the status on the blocking pool, so a wait for the manager's locks does not hold up the
// thread that runs this coroutine. This is the one command that hands its work to the pool itself;
// the others await a method of the manager.
asio::awaitable<CommandOutcome> account_status_command(CommandCall& call) {
    auto manager = call.state<AccountManager>("account");
    if (!manager) co_return std::unexpected(manager.error());
    // The job owns its own copy of the manager pointer, so it does not depend on this coroutine's
    // frame.
    auto job = [manager = *manager] { return manager->status(); };
    std::optional<AccountStatus> status;
    std::string failure;
    try {
        // on_blocking_pool replaces whatever the job throws with a runtime_error carrying this
        // text, and the catch below turns it into a rejected command. An empty `status` afterwards
        // therefore means that `failure` holds the reason.
        status = co_await detail::on_blocking_pool(std::move(job), "account status task panicked");
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!status) co_return std::unexpected(kestrafin::reject_text(failure));
    co_return reply(*status);
}

asio::awaitable<CommandOutcome> account_sign_in_begin_command(CommandCall& call) {
    auto manager = call.state<AccountManager>("account");
    if (!manager) co_return std::unexpected(manager.error());
    App app = app_of(call);
    auto status = co_await (*manager)->sign_in_begin(std::move(app));
    // Beginning a sign-in can fail without any change of state, for example when the site refuses
    // the code request, so its error text goes back as a rejection and not as a status.
    if (!status) co_return std::unexpected(kestrafin::reject_text(status.error()));
    co_return reply(*status);
}

asio::awaitable<CommandOutcome> account_sign_in_cancel_command(CommandCall& call) {
    auto manager = call.state<AccountManager>("account");
    if (!manager) co_return std::unexpected(manager.error());
    App app = app_of(call);
    // Cancelling has no error reply: without a sign-in in progress the manager hands back the
    // current status unchanged.
    AccountStatus status = co_await (*manager)->sign_in_cancel(std::move(app));
    co_return reply(status);
}

asio::awaitable<CommandOutcome> account_refresh_command(CommandCall& call) {
    auto manager = call.state<AccountManager>("account");
    if (!manager) co_return std::unexpected(manager.error());
    App app = app_of(call);
    // An unreachable site is not a rejection here; the session is kept and the reason is stored in
    // its `last_error`.
    AccountStatus status = co_await (*manager)->refresh(std::move(app));
    co_return reply(status);
}

asio::awaitable<CommandOutcome> account_sign_out_command(CommandCall& call) {
    auto manager = call.state<AccountManager>("account");
    if (!manager) co_return std::unexpected(manager.error());
    App app = app_of(call);
    AccountStatus status = co_await (*manager)->sign_out(std::move(app));
    co_return reply(status);
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_async(CommandId::account_status, account_status_command));
    KF_TRY_VOID(registry.add_async(CommandId::account_sign_in_begin, account_sign_in_begin_command));
    KF_TRY_VOID(registry.add_async(CommandId::account_sign_in_cancel, account_sign_in_cancel_command));
    KF_TRY_VOID(registry.add_async(CommandId::account_refresh, account_refresh_command));
    KF_TRY_VOID(registry.add_async(CommandId::account_sign_out, account_sign_out_command));
    return {};
}

// Needs a manager that is set, since it is dereferenced without a test.
asio::awaitable<void> SiteChange::sign_out_for_new_site(std::shared_ptr<const kestrafin::AppServices> app) {
    co_await m_manager->sign_out_for_new_site(std::move(app));
}

} // namespace account
