// Arguments, managed state and replies of the ports commands.
#include "ports/commands.hpp"

#include <core/result.hpp>
#include <core/runtime.hpp>
#include <core/select.hpp>
#include <dispatch/command_call.hpp>
#include <machines/book.hpp>
#include <machines/commands.hpp>
#include <replies/error_json.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <vector>

namespace ports {
namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// Failures of the ports code itself go out as a JSON object with "busy" and "message", so the page
// can tell an occupied port from other trouble. Argument and state errors don't pass through here;
// the handlers return those as they got them.
CommandOutcome reject(const PortsError& error) { return std::unexpected(kestrafin::Rejection{kestrafin::error_json(error)}); }

// The change side of the race in list_after. Before any forwarder exists the wait ends when one is
// made; after that it follows the forwarder's revision. `state` is held by reference across the
// wait, so the caller must keep it alive.
asio::awaitable<std::optional<bool>> wait_changed(PortForwards& state, std::uint64_t since) {
    try {
        co_await state.forwards().changed(since);
    } catch (const asio::system_error&) {
        co_return std::nullopt;  // cancelled: the wait ran out first
    }
    co_return true;
}

asio::awaitable<std::optional<bool>> wait_out(std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // With as_tuple the timer hands back its error code instead of throwing, so a cancelled wait
    // is told apart below: an empty result for cancelled, false for time really over.
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return false;
}

// The page sends the whole list each time, and it replaces the old one: a forward to a machine
// that is no longer in it gets closed by Forwards::set_machines.
asio::awaitable<CommandOutcome> ports_set_machines_command(CommandCall& call) {
    auto state = call.state<PortForwards>("state");
    if (!state) co_return std::unexpected(state.error());
    auto machines = machines::read_net_machines_arg(call);
    if (!machines) co_return std::unexpected(machines.error());
    // Reading the saved pairings and SSH hosts is file work.
    auto job = [list = std::move(*machines)] { return machines::with_pairings(list); };
    auto hosts = co_await core::runtime::spawn_blocking(std::move(job));
    (*state)->forwards().set_machines(std::move(hosts));
    co_return kestrafin::reply_null();
}

// Arguments are read one by one and the first bad one ends the command, so nothing is opened, and
// no forwarder is made, on a partly valid call.
asio::awaitable<CommandOutcome> ports_open_command(CommandCall& call) {
    auto state = call.state<PortForwards>("state");
    if (!state) co_return std::unexpected(state.error());
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    auto remote = call.arg<std::uint16_t>("remote");
    if (!remote) co_return std::unexpected(remote.error());
    auto local = call.arg<std::uint16_t>("local");
    if (!local) co_return std::unexpected(local.error());
    auto fallback = call.arg<bool>("fallback");
    if (!fallback) co_return std::unexpected(fallback.error());
    auto tag = call.arg<ForwardTag>("tag");
    if (!tag) co_return std::unexpected(tag.error());
    // open turns down local port 0 and a refused pairing first; the first call past those checks
    // also makes the forwarder, so it can take longer than later ones.
    auto opening = (*state)->forwards().open(std::move(*host_id), *remote, *local, *fallback, std::move(*tag));
    auto opened = co_await std::move(opening);
    if (!opened) co_return reject(opened.error());
    co_return kestrafin::reply_result(kestrafin::command_result_body(*opened));
}

// An id without a tag entry, such as one already closed, changes nothing and still gets null.
asio::awaitable<CommandOutcome> ports_tag_command(CommandCall& call) {
    auto state = call.state<PortForwards>("state");
    if (!state) co_return std::unexpected(state.error());
    auto id = call.arg<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto tag = call.arg<ForwardTag>("tag");
    if (!tag) co_return std::unexpected(tag.error());
    (*state)->forwards().tag(*id, std::move(*tag));
    co_return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> ports_close_command(CommandCall& call) {
    auto state = call.state<PortForwards>("state");
    if (!state) co_return std::unexpected(state.error());
    auto id = call.arg<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    (*state)->forwards().close(*id);
    co_return kestrafin::reply_null();
}

// Both arguments may be missing or null. The page passes the `rev` of its last listing as `since`
// to be answered on the next change.
asio::awaitable<CommandOutcome> ports_list_command(CommandCall& call) {
    auto state = call.state<PortForwards>("state");
    if (!state) co_return std::unexpected(state.error());
    auto since = call.optional_arg<std::uint64_t>("since");
    if (!since) co_return std::unexpected(since.error());
    auto wait_ms = call.optional_arg<std::uint32_t>("waitMs");
    if (!wait_ms) co_return std::unexpected(wait_ms.error());
    // list_after keeps only a reference during its waits; `state` in this frame holds the object
    // until it is done.
    auto listing = list_after(**state, *since, *wait_ms);
    PortsList list = co_await std::move(listing);
    co_return kestrafin::reply_result(kestrafin::command_result_body(list));
}

asio::awaitable<CommandOutcome> ports_holders_command(CommandCall& call) {
    auto state = call.state<PortForwards>("state");
    if (!state) co_return std::unexpected(state.error());
    auto ports = call.arg<std::vector<std::uint16_t>>("localPorts");
    if (!ports) co_return std::unexpected(ports.error());
    // The scan blocks, so it runs off this coroutine with its own handle to the state and its own
    // port list.
    auto job = [held = *state, asked = std::move(*ports)] { return held->holders(asked); };
    // Declared outside the try so that a job that throws and a job that returns an error meet in
    // the same check below.
    std::expected<std::vector<PortHolder>, PortsError> holders = std::unexpected(PortsError{});
    try {
        holders = co_await core::runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        holders = std::unexpected(PortsError{e.what(), false});
    }
    if (!holders) co_return reject(holders.error());
    co_return kestrafin::reply_result(kestrafin::command_result_body(*holders));
}

// Null means that `pid` doesn't listen on `port` any more, whether it was stopped just now or had
// let go before.
asio::awaitable<CommandOutcome> ports_claim_command(CommandCall& call) {
    auto state = call.state<PortForwards>("state");
    if (!state) co_return std::unexpected(state.error());
    auto port = call.arg<std::uint16_t>("port");
    if (!port) co_return std::unexpected(port.error());
    auto pid = call.arg<std::int32_t>("pid");
    if (!pid) co_return std::unexpected(pid.error());
    auto claiming = (*state)->claim(*port, *pid);
    auto claimed = co_await std::move(claiming);
    if (!claimed) co_return reject(claimed.error());
    co_return kestrafin::reply_null();
}

} // namespace

asio::awaitable<PortsList> list_after(PortForwards& state, std::optional<std::uint64_t> since,
                                      std::optional<std::uint32_t> wait_ms) {
    // Without `since` there is nothing to compare with, so `wait_ms` is ignored and the listing
    // comes at once.
    if (since) {
        // A missing wait counts as 0 and skips the race. The cap bounds what a caller can ask for:
        // with a cap of 20000 ms, a `wait_ms` of 25000 waits 20000 at most.
        const auto limit = std::min(std::chrono::milliseconds(wait_ms.value_or(0)), state.timing().list_wait_cap);
        if (limit.count() > 0) {
            // Which branch wins doesn't matter, so the result is dropped: the listing is read
            // afresh afterwards and includes a change that lands just as the time runs out.
            std::vector<asio::awaitable<std::optional<bool>>> branches;
            branches.push_back(wait_changed(state, *since));
            branches.push_back(wait_out(limit));
            (void)co_await core::select(std::move(branches));
        }
    }
    co_return state.forwards().list();
}

// The handlers live in the unnamed namespace, so other code reaches them only through what is
// registered here.
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_async(CommandId::ports_set_machines, ports_set_machines_command));
    KF_TRY_VOID(registry.add_async(CommandId::ports_open, ports_open_command));
    KF_TRY_VOID(registry.add_async(CommandId::ports_tag, ports_tag_command));
    KF_TRY_VOID(registry.add_async(CommandId::ports_close, ports_close_command));
    KF_TRY_VOID(registry.add_async(CommandId::ports_list, ports_list_command));
    KF_TRY_VOID(registry.add_async(CommandId::ports_holders, ports_holders_command));
    KF_TRY_VOID(registry.add_async(CommandId::ports_claim, ports_claim_command));
    return {};
}

} // namespace ports
