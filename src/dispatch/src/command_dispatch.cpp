// Name matching, the two roads and the exactly-once reply.
#include "dispatch/command_dispatch.hpp"

#include <core/log.hpp>
#include <core/runtime.hpp>

#include <exception>

namespace kestrafin {
namespace {

// Runs a command's body on its road and turns whatever comes of it into one reply.
// Dispatcher::dispatch finds the id, takes the body from the registry and hands the call to
// run_sync_body, which finishes before returning, or to run_async_body, which spawns async_task.
// Both roads take the sink out of the call, build a CommandCall from the rest, and pass the
// outcome through to_reply, or a thrown exception through escaped, before finish. The registry
// moves into const shared state with the dispatcher, so bodies must be added before that.
Reply to_reply(CommandOutcome outcome) {
    if (!outcome) return std::move(outcome).error();
    return std::visit([](auto&& body) -> Reply { return std::move(body); }, std::move(*outcome));
}

void finish(const std::shared_ptr<ReplySink>& sink, Reply reply) {
    if (sink) sink->finish(std::move(reply));
}

// A body that throws has a bug; the page still gets its one answer.
Reply escaped(std::string_view command, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
        // Rethrowing gives access to the exception's type; the default text stays for anything not
        // derived from std::exception.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    core::log::error("dispatch", "command failed with an exception", {{"command", std::string(command)}, {"err", what}});
    return reject_text(std::string(command) + " failed: " + what);
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once the spawning function has returned.
asio::awaitable<void> async_task(std::shared_ptr<const AppServices> app, Call call, AsyncBody body) {
    // The sink and the name are secured first, as call has been moved from by the time a reply or
    // a failure text is needed.
    std::shared_ptr<ReplySink> sink = std::move(call.reply);
    std::string name = call.command;
    Reply reply;
    try {
        CommandCall command(std::move(app), std::move(call));
        auto outcome = co_await body(command);
        reply = to_reply(std::move(outcome));
    } catch (...) {
        reply = escaped(name, std::current_exception());
    }
    // Stands outside the try block, so an exception from the sink cannot lead to a second reply.
    finish(sink, std::move(reply));
}

asio::awaitable<void> unavailable_task(Call call) {
    finish(call.reply, reject_text(not_available_text(call.command)));
    // There is nothing to await; this statement is what makes the function a coroutine that can be
    // spawned.
    co_return;
}

} // namespace

std::string not_available_text(std::string_view name) { return std::string(name) + " is not available in this build"; }

std::expected<void, std::string> CommandRegistry::add_sync(CommandId id, SyncBody body) {
    const auto& spec = command_spec(id);
    // dispatch looks only in the array of the command's road, so a body stored in the other one
    // would never run.
    if (spec.road != Road::sync) return std::unexpected(std::string(spec.name) + " is an asynchronous command");
    auto& slot = m_sync[static_cast<std::size_t>(id)];
    if (slot) return std::unexpected(std::string(spec.name) + " already has a body");
    slot = std::move(body);
    return {};
}

std::expected<void, std::string> CommandRegistry::add_async(CommandId id, AsyncBody body) {
    const auto& spec = command_spec(id);
    if (spec.road != Road::async) return std::unexpected(std::string(spec.name) + " is a synchronous command");
    auto& slot = m_async[static_cast<std::size_t>(id)];
    if (slot) return std::unexpected(std::string(spec.name) + " already has a body");
    slot = std::move(body);
    return {};
}

const SyncBody* CommandRegistry::sync_body(CommandId id) const {
    const auto& slot = m_sync[static_cast<std::size_t>(id)];
    // An empty std::function marks a command without a body.
    return slot ? &slot : nullptr;
}

const AsyncBody* CommandRegistry::async_body(CommandId id) const {
    const auto& slot = m_async[static_cast<std::size_t>(id)];
    return slot ? &slot : nullptr;
}

bool CommandRegistry::has_body(CommandId id) const { return sync_body(id) || async_body(id); }

void run_sync_body(std::shared_ptr<const AppServices> app, Call call, const SyncBody& body) {
    std::shared_ptr<ReplySink> sink = std::move(call.reply);
    std::string name = call.command;
    Reply reply;
    try {
        CommandCall command(std::move(app), std::move(call));
        reply = to_reply(body(command));
    } catch (...) {
        reply = escaped(name, std::current_exception());
    }
    finish(sink, std::move(reply));
}

void run_async_body(std::shared_ptr<const AppServices> app, Call call, AsyncBody body) {
    core::runtime::spawn(async_task(std::move(app), std::move(call), std::move(body)));
}

struct Dispatcher::Shared {
    std::shared_ptr<const AppServices> app;
    CommandRegistry bodies;
};

Dispatcher::Dispatcher(AppServices app, CommandRegistry bodies)
    : m_shared(std::make_shared<const Shared>(
          Shared{std::make_shared<const AppServices>(std::move(app)), std::move(bodies)})) {}

bool Dispatcher::dispatch(Call call) const {
    std::optional<CommandId> id = find_command(call.command);
    if (!id) return false;
    const CommandSpec& spec = command_spec(*id);
    if (spec.road == Road::sync) {
        if (const SyncBody* body = m_shared->bodies.sync_body(*id)) {
            run_sync_body(m_shared->app, std::move(call), *body);
        } else {
            finish(call.reply, reject_text(not_available_text(spec.name)));
        }
    } else {
        if (const AsyncBody* body = m_shared->bodies.async_body(*id)) {
            // The task keeps its own copy of the body and the services; the dispatcher
            // may go away before it runs.
            run_async_body(m_shared->app, std::move(call), *body);
        } else {
            // Spawned rather than answered here, so that this reply also comes from the runtime,
            // as for other asynchronous commands.
            core::runtime::spawn(unavailable_task(std::move(call)));
        }
    }
    return true;
}

} // namespace kestrafin
