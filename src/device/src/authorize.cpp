// Authorizing one device call: who asks, the command, enablement and trust, then for a
// caller from elsewhere its machine's connection, a stored grant or the call prompt.
#include "device/core.hpp"

#include "log_target.hpp"

#include <core/log.hpp>
#include <core/select.hpp>

#include <asio/this_coro.hpp>

namespace device {

namespace {

using gw_protocol::PluginCallErrorCode;

// Decides whether a device call may run, and yields the caller together with a watch on the
// machine it came from. authorize_watched takes the watch before anything can wait; the same watch
// serves the connection check in authorize_inner, the race in call_prompt and, inside the returned
// Authorized, the checks made after later waits. Refusals travel as PluginCallError, and the first
// one ends the authorization. Only two places ask the user: ensure_trusted, for a local caller,
// and call_prompt, for one from elsewhere.
PluginCallError disconnected() {
    return PluginCallError::make(PluginCallErrorCode::Unavailable, true, "the machine this call came from disconnected");
}

// What ends the call prompt first: the answer (maybe none), or the machine moving.
struct PromptRace {
    bool moved = false;
    // Empty has two readings: with moved false nobody answered, with moved true no answer was
    // read.
    std::optional<Answer> answer;
};

// Wraps even a missing answer in a PromptRace, so an unanswered prompt still ends the race. The
// outer optional is for a branch with nothing to report, as in moved_branch.
asio::awaitable<std::optional<PromptRace>> answer_branch(PromptWait wait) {
    auto answer = co_await std::move(wait);
    co_return PromptRace{false, answer};
}

// Takes the watch by value, so the coroutine frame owns it while suspended.
asio::awaitable<std::optional<PromptRace>> moved_branch(GatewayWatch watch) {
    co_await watch.changed();
    // A cancelled wait ends too; only a real move counts.
    if (!watch.moved()) co_return std::nullopt;
    co_return PromptRace{true, std::nullopt};
}

} // namespace

// The watch is subscribed before authorize_inner checks the epoch, so a reconnect from then on
// shows on it. A call from gw-1 with epoch 3 goes through machine_caller whatever its identity
// says; one without an epoch is classified by identity and plugin id.
asio::awaitable<std::expected<Authorized, PluginCallError>> DeviceCore::authorize_watched(const DevicePackage& package,
                                                                                          const DeviceCall& call) {
    // A call with an epoch arrived over a machine: whatever its identity claims (the user
    // through a gateway plugin, the plugin itself), it is a caller from elsewhere.
    Caller caller = call.epoch ? policy::machine_caller(call.identity) : policy::classify(call.identity, call.plugin_id);
    std::optional<GatewayWatch> watch;
    // No pointer, no id and an empty id all leave the watch empty, and authorize_inner refuses a
    // non-local caller without one. The pointer leads into caller, so it must not be used after
    // the move below.
    if (const auto* gateway = gateway_of(caller); gateway && *gateway && !(*gateway)->empty())
        watch = watch_gateway(**gateway);
    auto authorized = co_await authorize_inner(package, call, std::move(caller), watch);
    if (!authorized) co_return std::unexpected(std::move(authorized.error()));
    co_return Authorized{std::move(*authorized), std::move(watch)};
}

// An unknown command or a plugin that is turned off is refused before ensure_trusted, so nobody is
// asked to trust a package for a call that could not run anyway.
asio::awaitable<std::expected<Caller, PluginCallError>> DeviceCore::authorize_inner(const DevicePackage& package,
                                                                                    const DeviceCall& call,
                                                                                    Caller caller,
                                                                                    const std::optional<GatewayWatch>& watch) {
    // Refers into package, which must stay alive until this coroutine has finished, prompts
    // included.
    const std::string& id = package.plugin_id;
    const DeviceCommand* command = package.command(call.command);
    if (!command)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::NotFound, false,
                                         id + " declares no device command " + call.command + " for this computer"));
    // A store that cannot answer counts as turned off.
    auto enabled = m_state->enabled_checked(id);
    if (!enabled)
        core::log::warn(log_target, "couldn't read whether the plugin is turned on; counting it as off",
                        {{"plugin", id}, {"error", enabled.error()}});
    if (!enabled || !*enabled)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false, id + " is turned off on this computer"));
    auto trusted = co_await ensure_trusted(package, caller);
    if (!trusted) co_return std::unexpected(std::move(trusted.error()));
    // A local caller is done here: remote_callable, epochs, grants and the call prompt concern
    // only callers from elsewhere.
    if (is_local(caller)) co_return caller;

    // std::get throws on another alternative, so this relies on the local callers having left
    // above.
    const auto& other = std::get<OtherCaller>(caller);
    if (!command->remote_callable)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false,
                                         command->title + " can only be run from this computer (" + other.label + " asked)"));
    const std::string gateway = other.gateway.value_or("");
    // The watch shows a move since it was subscribed, the epoch one from before that. If gw-1 is
    // already at epoch 4 when a call carrying 3 arrives, the new watch is unchanged but
    // epoch_current fails. A call without an epoch fails there too.
    if (gateway.empty() || !watch || watch->closed() || watch->counter_changed() || !epoch_current(gateway, call.epoch))
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unavailable, true,
                                         "the machine this call came from isn't connected (or reconnected since)"));
    const std::string workspace = other.workspace.value_or("");
    // The lookup uses the same five values that call_prompt hands to grant_add, with a missing
    // workspace as the empty string in both places. Change one side only and an "always" would not
    // be found again.
    if (m_state->grant_matches(id, gateway, workspace, call.command, package.digest)) co_return caller;
    co_return co_await call_prompt(package, call, std::move(caller), *command, *watch);
}

// Races the user's answer against the machine's connection, then reads the outcome in a fixed
// order: a move first, a missing answer next, the answer last. The caller comes back unchanged on
// once and always, and only always stores anything.
asio::awaitable<std::expected<Caller, PluginCallError>> DeviceCore::call_prompt(const DevicePackage& package,
                                                                                const DeviceCall& call, Caller caller,
                                                                                const DeviceCommand& command,
                                                                                const GatewayWatch& watch) {
    const std::string& id = package.plugin_id;
    const auto& other = std::get<OtherCaller>(caller);
    const std::string gateway = other.gateway.value_or("");
    const std::string workspace = other.workspace.value_or("");

    Prompt prompt;
    prompt.id = prompts::new_id();
    prompt.kind = PromptKind::call;
    prompt.plugin_id = id;
    prompt.title = "Run \u201c" + command.title + "\u201d (" + id + ") on this computer?";
    prompt.lines.push_back("Asked by " + other.label);
    prompt.lines.push_back("From machine " + gateway + (workspace.empty() ? std::string() : ", project " + workspace));
    prompt.lines.push_back("On this computer");
    if (auto summary = policy::summarize_args(call.args); !summary.empty()) prompt.lines.push_back("With " + summary);
    prompt.can_always = true;
    // Ties the prompt to its machine, so that DeviceCore::connection can withdraw it when that
    // machine moves.
    prompt.gateway = gateway;

    // Neither side is favoured when both are ready at once.
    std::vector<asio::awaitable<std::optional<PromptRace>>> branches;
    // ask() runs while the branch is being built, not when the branch is first resumed, so the
    // shuffle below doesn't affect when the prompt is registered.
    branches.push_back(answer_branch(m_prompter->ask(std::move(prompt))));
    branches.push_back(moved_branch(watch));
    core::rotate_randomly(branches);
    auto done = co_await core::select(std::move(branches));
    std::optional<PromptRace> race;
    // Both branches may be done at once, and a move then wins in either order. If the user chose
    // always just as the machine dropped, race ends as moved, the call is refused and no grant is
    // stored.
    for (auto& d : done)
        if (!race || d.value.moved) race = std::move(d.value);
    // An empty race, where no branch had anything to report, is refused like a move.
    if (!race || race->moved) co_return std::unexpected(disconnected());
    // A reconnect withdraws the prompt before it advances the watch: the epoch, recorded
    // first, tells it from a prompt nobody answered.
    if (watch.moved() || !epoch_current(gateway, call.epoch)) co_return std::unexpected(disconnected());

    if (!race->answer)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::NeedsUserInput, false, "nobody answered on this computer"));
    switch (*race->answer) {
    case Answer::once:
        co_return caller;
    case Answer::always:
        // If the grant can't be stored the call is refused, although the user agreed to it; it
        // does not fall back to running once.
        if (auto added = m_state->grant_add(id, gateway, workspace, call.command, package.digest); !added)
            co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unavailable, true, added.error()));
        co_return caller;
    // Deny leaves the switch for the refusal below, which would also catch a value outside these
    // cases.
    case Answer::deny:
        break;
    }
    co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false, "you declined this call"));
}

// Trust questions go to local callers only. A call from elsewhere is turned away with a hint to
// open the plugin here, so it can't raise a trust prompt on this computer.
asio::awaitable<std::expected<void, PluginCallError>> DeviceCore::ensure_trusted(const DevicePackage& package,
                                                                                 const Caller& caller) {
    const std::string& id = package.plugin_id;
    auto trust = m_state->trust(id, package.digest, package.disclosure);
    if (!trust) co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unavailable, true, trust.error()));
    // Whatever isn't Needed passes. still_authorized is stricter and insists on Trusted.
    const auto* needed = std::get_if<state::Needed>(&*trust);
    if (!needed) co_return std::expected<void, PluginCallError>{};
    if (!is_local(caller))
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false,
                                         id + " isn't trusted to run on this computer; open it here once to review it"));

    Prompt prompt;
    prompt.id = prompts::new_id();
    prompt.kind = PromptKind::trust;
    prompt.plugin_id = id;
    // A digest already on record means the plugin was trusted before, so the prompt shows the
    // lines the store returned; a first request shows the whole disclosure.
    if (m_state->trusted_digest(id)) {
        prompt.title = id + " " + package.version + " asks for more on this computer";
        prompt.lines = needed->lines;
    } else {
        prompt.title = "Let " + id + " run on this computer?";
        prompt.lines = package.disclosure;
    }
    // There is no "always" to offer because any answer but deny is stored below: a plain once
    // already records trust for this digest and disclosure.
    prompt.can_always = false;
    auto answer = co_await m_prompter->ask(std::move(prompt));
    if (!answer)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::NeedsUserInput, false, "nobody answered the trust prompt"));
    if (*answer == Answer::deny)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::PermissionDenied, false, id + " wasn't allowed to run on this computer"));
    // Success is reported only after the trust is stored. still_authorized reads it back from the
    // store, so a call let through without it would be refused after its next wait.
    if (auto stored = m_state->set_trusted(id, package.digest, package.disclosure); !stored)
        co_return std::unexpected(PluginCallError::make(PluginCallErrorCode::Unavailable, true, stored.error()));
    co_return std::expected<void, PluginCallError>{};
}

} // namespace device
