// The cloud command bodies: the managed AccountManager, the arguments, the operation,
// and the record or the cloud error object as the reply.
#include "cloud_machines/commands.hpp"

#include "cloud_machines/cloud_machines.hpp"

#include <core/result.hpp>

#include <type_traits>

namespace cloud_machines {
namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// Wraps the services of the call in a new shared_ptr for each command. The operations take App by
// value, so the services stay alive in their coroutine frames while a request is suspended.
App app_of(const CommandCall& call) { return std::make_shared<const kestrafin::AppServices>(call.app()); }

// Puts the error object into the rejection, so a failed operation reaches the page with its code,
// message and retry fields and not just as text.
kestrafin::Rejection rejection(const CloudMachineError& error) { return kestrafin::Rejection{cloud_error_json(error)}; }

// The reply of a record written by its own writer; create and action answer through
// cloud_machine_result_body, removal and operation polling through cloud_operation_body.
template <class T>
CommandOutcome answer(std::expected<T, CloudMachineError>&& outcome) {
    // Handles the failure first, so each branch below may dereference outcome.
    if (!outcome) return std::unexpected(rejection(outcome.error()));
    // if constexpr compiles just the branch that fits T. The two special records are moved into
    // functions that take an rvalue, while the others are only read by command_result_body. A new
    // record type lands in the last branch and needs a writer of its own.
    if constexpr (std::is_same_v<T, CloudMutation>)
        return kestrafin::reply_result(cloud_machine_result_body(std::move(*outcome)));
    else if constexpr (std::is_same_v<T, CloudOperationResult>)
        return kestrafin::reply_result(cloud_operation_body(std::move(*outcome)));
    else
        return kestrafin::reply_result(kestrafin::command_result_body(*outcome));
}

// The site origin and account id every cloud command starts with.
struct Account {
    // Both strings are owned copies, so a command can move them into the operation without
    // referring back to the call.
    std::string site_origin;
    std::string account_id;
};

// The managed AccountManager, then the account arguments.
std::expected<Account, kestrafin::Rejection> begin(const CommandCall& call) {
    // The manager is only tested for presence here and then dropped. The operation fetches it
    // again through manager_of, so this step decides which rejection a call without a manager
    // gets, and it comes before any complaint about the arguments.
    auto manager = call.state<account::AccountManager>("account");
    if (!manager) return std::unexpected(manager.error());
    // The argument names on the call are in camel case, while the bodies sent to the server use
    // snake case. The first bad argument ends the reading, so one rejection is reported at a time.
    auto site_origin = call.arg<std::string>("siteOrigin");
    if (!site_origin) return std::unexpected(site_origin.error());
    auto account_id = call.arg<std::string>("accountId");
    if (!account_id) return std::unexpected(account_id.error());
    return Account{std::move(*site_origin), std::move(*account_id)};
}

// The arguments of a create and of a checkout after the account's.
struct CreateArgs {
    std::string sku_id;
    std::string idempotency_key;
    std::optional<std::string> label;
};

// Reads what create and checkout have in common, in a fixed order: sku, key, label. It is called
// after begin, so account arguments are reported first.
std::expected<CreateArgs, kestrafin::Rejection> create_args(const CommandCall& call) {
    auto sku_id = call.arg<std::string>("skuId");
    if (!sku_id) return std::unexpected(sku_id.error());
    auto idempotency_key = call.arg<std::string>("idempotencyKey");
    if (!idempotency_key) return std::unexpected(idempotency_key.error());
    auto label = call.optional_arg<std::string>("label");
    // This tests whether the reading failed, not whether a label was given. An absent label passes
    // as an empty optional, and create_body then leaves the key out.
    if (!label) return std::unexpected(label.error());
    return CreateArgs{std::move(*sku_id), std::move(*idempotency_key), std::move(*label)};
}

} // namespace

// The pattern of the command bodies: begin, then the other arguments, then the operation, then
// answer. All that is needed from call is taken out before the co_await, and call is not touched
// after it; it is held by reference, so it must live at least until then.
asio::awaitable<CommandOutcome> cloud_catalog_command(CommandCall& call) {
    auto account = begin(call);
    if (!account) co_return std::unexpected(account.error());
    auto result = co_await cloud_catalog(app_of(call), std::move(account->site_origin), std::move(account->account_id));
    // Both outcomes go through answer, so the body does not have to tell a refused request from a
    // good one.
    co_return answer(std::move(result));
}

// Both paging arguments may be absent, which asks for the list without a cursor or a limit of the
// caller's own.
asio::awaitable<CommandOutcome> cloud_machines_command(CommandCall& call) {
    auto account = begin(call);
    if (!account) co_return std::unexpected(account.error());
    auto cursor = call.optional_arg<std::string>("cursor");
    if (!cursor) co_return std::unexpected(cursor.error());
    auto limit = call.optional_arg<std::uint32_t>("limit");
    if (!limit) co_return std::unexpected(limit.error());
    // The outer value is the result of reading the argument and the inner one is the optional
    // itself, so *limit may still be empty.
    auto result = co_await cloud_machines(app_of(call), std::move(account->site_origin),
                                             std::move(account->account_id), std::move(*cursor), *limit);
    co_return answer(std::move(result));
}

asio::awaitable<CommandOutcome> cloud_checkout_command(CommandCall& call) {
    auto account = begin(call);
    if (!account) co_return std::unexpected(account.error());
    auto args = create_args(call);
    // A bad argument is rejected here, before the operation is called, so nothing is sent for it.
    if (!args) co_return std::unexpected(args.error());
    auto result = co_await cloud_checkout(app_of(call), std::move(account->site_origin),
                                             std::move(account->account_id), std::move(args->sku_id),
                                             std::move(args->idempotency_key), std::move(args->label));
    co_return answer(std::move(result));
}

asio::awaitable<CommandOutcome> cloud_fulfillment_command(CommandCall& call) {
    auto account = begin(call);
    if (!account) co_return std::unexpected(account.error());
    auto id = call.arg<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    // Only the type of the id has been read so far; its length and characters are checked inside
    // the operation, and a bad one comes back as a cloud error through answer.
    auto result = co_await cloud_fulfillment(app_of(call), std::move(account->site_origin),
                                                std::move(account->account_id), std::move(*id));
    co_return answer(std::move(result));
}

asio::awaitable<CommandOutcome> cloud_machine_create_command(CommandCall& call) {
    auto account = begin(call);
    if (!account) co_return std::unexpected(account.error());
    auto args = create_args(call);
    if (!args) co_return std::unexpected(args.error());
    // Takes the same arguments as the checkout but yields a CloudMutation, so answer replies
    // through cloud_machine_result_body.
    auto result = co_await cloud_machine_create(app_of(call), std::move(account->site_origin),
                                                   std::move(account->account_id), std::move(args->sku_id),
                                                   std::move(args->idempotency_key), std::move(args->label));
    co_return answer(std::move(result));
}

asio::awaitable<CommandOutcome> cloud_machine_rename_command(CommandCall& call) {
    auto account = begin(call);
    if (!account) co_return std::unexpected(account.error());
    auto id = call.arg<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto label = call.arg<std::string>("label");
    if (!label) co_return std::unexpected(label.error());
    // Read as a signed 64-bit number with no range check of its own. It is required, so a rename
    // always states the version it expects.
    auto expected_version = call.arg<std::int64_t>("expectedVersion");
    if (!expected_version) co_return std::unexpected(expected_version.error());
    auto result = co_await cloud_machine_rename(app_of(call), std::move(account->site_origin),
                                                   std::move(account->account_id), std::move(*id), std::move(*label),
                                                   *expected_version);
    co_return answer(std::move(result));
}

asio::awaitable<CommandOutcome> cloud_machine_action_command(CommandCall& call) {
    auto account = begin(call);
    if (!account) co_return std::unexpected(account.error());
    auto id = call.arg<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    // Read straight into the enum, so a text outside the action table is rejected here and the
    // operation only sees a known action.
    auto action = call.arg<CloudAction>("action");
    if (!action) co_return std::unexpected(action.error());
    // The key comes from the caller and none is made up here. A caller that repeats an action
    // under the same key has to keep it and pass it again.
    auto idempotency_key = call.arg<std::string>("idempotencyKey");
    if (!idempotency_key) co_return std::unexpected(idempotency_key.error());
    auto expected_version = call.arg<std::int64_t>("expectedVersion");
    if (!expected_version) co_return std::unexpected(expected_version.error());
    auto result = co_await cloud_machine_action(app_of(call), std::move(account->site_origin),
                                                   std::move(account->account_id), std::move(*id), *action,
                                                   std::move(*idempotency_key), *expected_version);
    co_return answer(std::move(result));
}

asio::awaitable<CommandOutcome> cloud_machine_remove_command(CommandCall& call) {
    auto account = begin(call);
    if (!account) co_return std::unexpected(account.error());
    auto id = call.arg<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    // Required rather than defaulted, so the caller has to say explicitly whether the seat is
    // cancelled along with the removal.
    auto cancel_seat = call.arg<bool>("cancelSeat");
    if (!cancel_seat) co_return std::unexpected(cancel_seat.error());
    auto result = co_await cloud_machine_remove(app_of(call), std::move(account->site_origin),
                                                   std::move(account->account_id), std::move(*id), *cancel_seat);
    co_return answer(std::move(result));
}

asio::awaitable<CommandOutcome> cloud_operation_command(CommandCall& call) {
    auto account = begin(call);
    if (!account) co_return std::unexpected(account.error());
    auto id = call.arg<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    // One call gives one reading of the operation. Removal answers with the same record type, so
    // both replies have the same shape.
    auto result = co_await cloud_operation(app_of(call), std::move(account->site_origin),
                                              std::move(account->account_id), std::move(*id));
    co_return answer(std::move(result));
}

// Ties each command id to its body. A new command needs a line here besides its function, and the
// error of a failed add is returned as a string to the caller of the setup.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_async(CommandId::cloud_catalog, cloud_catalog_command));
    KF_TRY_VOID(registry.add_async(CommandId::cloud_machines, cloud_machines_command));
    KF_TRY_VOID(registry.add_async(CommandId::cloud_checkout, cloud_checkout_command));
    KF_TRY_VOID(registry.add_async(CommandId::cloud_fulfillment, cloud_fulfillment_command));
    KF_TRY_VOID(registry.add_async(CommandId::cloud_machine_create, cloud_machine_create_command));
    KF_TRY_VOID(registry.add_async(CommandId::cloud_machine_rename, cloud_machine_rename_command));
    KF_TRY_VOID(registry.add_async(CommandId::cloud_machine_action, cloud_machine_action_command));
    KF_TRY_VOID(registry.add_async(CommandId::cloud_machine_remove, cloud_machine_remove_command));
    KF_TRY_VOID(registry.add_async(CommandId::cloud_operation, cloud_operation_command));
    return {};
}

} // namespace cloud_machines
