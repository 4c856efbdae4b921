// The device host: building it, one device call from invocation to receipt, turning a
// plugin off, statuses and the bounded shutdown.
#include "platform/device_host/host.hpp"

#include <core/json_write.hpp>
#include <core/log.hpp>
#include <core/select.hpp>
#include <core/waits.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace device_host {

namespace {

namespace runtime = kestrafin_plugin_host::runtime;
using device::Authorized;
using device::DeviceCall;
using device::DevicePackage;

// The answer when unless_moved comes back empty in run, wait_unlocked or ensure_runtime. It is
// marked retryable, as the same call can be made again once the machine is back.
PluginCallError disconnected() {
    return PluginCallError::make(PluginCallErrorCode::Unavailable, true, "the machine this call came from disconnected");
}

// Leaving unknown at false tells invoke that nothing ran, so no receipt is stored and the
// operation id stays usable. Passing true makes invoke store an "unknown" receipt.
RunOutcome failed(PluginCallError error, bool unknown = false) {
    RunOutcome out;
    out.kind = RunOutcome::Kind::failed;
    out.error = std::move(error);
    out.outcome_unknown = unknown;
    return out;
}

// A race against the call's machine moving: the work's value, or none when the machine
// moved first (or the race itself was given up).
template <class T>
struct Raced {
    std::optional<T> value;  // none: the machine moved
};

// Wraps the finished work in a filled Raced, so unless_moved can tell it from the empty one that
// moved_branch gives.
template <class T>
asio::awaitable<std::optional<Raced<T>>> work_branch(asio::awaitable<T> work) {
    // Named before it is wrapped: GCC 12 destroys a value awaited inside a braced
    // initializer twice (here one reference too few to the running plugin process).
    T value = co_await std::move(work);
    co_return Raced<T>{std::move(value)};
}

// Ending with nullopt takes this branch out of the race without deciding it, while an empty Raced
// decides it against the work.
template <class T>
asio::awaitable<std::optional<Raced<T>>> moved_branch(device::GatewayWatch watch) {
    co_await watch.changed();
    // A cancelled wait ends too; only a real move counts.
    if (!watch.moved()) co_return std::nullopt;
    co_return Raced<T>{};
}

// Gives the work's value, or none when the caller's machine moved first. T must be a real value
// type, since void cannot sit in the optional. The reference to authorized has to stay valid until
// the race is over.
template <class T>
asio::awaitable<std::optional<T>> unless_moved(asio::awaitable<T> work, const Authorized& authorized) {
    // A call without a watch has no machine to lose, so the work runs alone and its value comes
    // back directly.
    if (!authorized.watch) co_return co_await std::move(work);
    std::vector<asio::awaitable<std::optional<Raced<T>>>> branches;
    branches.push_back(work_branch<T>(std::move(work)));
    branches.push_back(moved_branch<T>(*authorized.watch));
    // Neither side is favoured when both are ready at once.
    core::rotate_randomly(branches);
    auto done = co_await core::select(std::move(branches));
    std::optional<T> value;
    // Both branches may have finished by the time select returns. A move then wins in whichever
    // order the two are listed, and the work's value is dropped. With no finished branch, value
    // stays empty and the caller treats that as a disconnect too.
    for (auto& d : done) {
        if (!d.value.value) co_return std::nullopt;
        value = std::move(d.value.value);
    }
    co_return value;
}

// Returns a bool only because unless_moved needs a value to carry; the value itself means nothing.
asio::awaitable<bool> pause(std::chrono::nanoseconds d) {
    co_await core::sleep_for(d);
    co_return true;
}

using InstallResult = std::expected<std::optional<runtime::InstallReport>, PluginCallError>;

// Races the download against a timer. Both branches yield the same InstallResult, so the caller
// sees a timeout as one more install error.
asio::awaitable<InstallResult> install_within(std::shared_ptr<runtime::NodeRuntime> node, std::chrono::nanoseconds limit) {
    // The pointer is a parameter, not a capture: parameters are kept in the coroutine's own frame,
    // while captures live in the lambda object and die with it.
    auto install = [](std::shared_ptr<runtime::NodeRuntime> n) -> asio::awaitable<std::optional<InstallResult>> {
        co_return co_await n->install_download();
    };
    auto timer = [](std::chrono::nanoseconds d) -> asio::awaitable<std::optional<InstallResult>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer t(executor, d);
        // as_tuple hands a cancelled wait back as an error code instead of throwing, so a timer
        // that lost the race ends quietly on the next line.
        auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return InstallResult(
            std::unexpect, PluginCallError::make(PluginCallErrorCode::Unavailable, true, "installing the Node runtime took too long"));
    };
    std::vector<asio::awaitable<std::optional<InstallResult>>> branches;
    branches.push_back(install(std::move(node)));
    branches.push_back(timer(limit));
    core::rotate_randomly(branches);
    auto done = co_await core::select(std::move(branches));
    // Must come before front(), which is undefined on an empty vector. It is reached when neither
    // branch produced a value.
    if (done.empty())
        co_return InstallResult(std::unexpect, PluginCallError::make(PluginCallErrorCode::Cancelled, false, "the install was given up"));
    co_return std::move(done.front().value);
}

// Removes the call's invocation when the call ends in any way, abandoned included.
class InvocationGuard {
public:
    // Holds a share of the peer, so the peer still exists when the destructor calls it, even if
    // the channel has dropped its own.
    InvocationGuard(std::shared_ptr<DevicePeer> peer, std::string id) : m_peer(std::move(peer)), m_id(std::move(id)) {}
    // A copy would remove the same invocation a second time, or while the call is still running.
    InvocationGuard(const InvocationGuard&) = delete;
    InvocationGuard& operator=(const InvocationGuard&) = delete;
    // A destructor also runs when an abandoned coroutine's frame is destroyed, which code after
    // the co_await in run would not.
    ~InvocationGuard() {
        if (m_peer) m_peer->remove_invocation(m_id);
    }

private:
    std::shared_ptr<DevicePeer> m_peer;
    std::string m_id;
};

} // namespace

// ordered_json writes keys in the order they were added, so the order of these statements is the
// order in the text. A success for "op1" gives operationId, result, status; a failure gives error,
// operationId, status.
nlohmann::ordered_json receipt(std::string_view operation_id, std::string_view status, const Json* result,
                               const PluginCallError* error) {
    // Keys in byte order: error, operationId, result, status.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (error) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["code"] = std::string(gw_protocol::name(error->kind));
        e["message"] = error->message;
        e["retryable"] = error->retryable;
        out["error"] = std::move(e);
    }
    out["operationId"] = std::string(operation_id);
    // By default dump throws on text that is not valid UTF-8. With replace, bad bytes from a
    // plugin's result become the replacement character and the receipt can still be built.
    if (result) out["result"] = nlohmann::ordered_json::parse(result->dump(-1, ' ', false, Json::error_handler_t::replace));
    out["status"] = std::string(status);
    return out;
}

// Keeps the receipts of different callers apart when they pick the same operation id. A local
// "op1" gives ["local","op1"]; a remote one with origin "m1" and no gateway gives
// ["remote","m1","","op1"]. Quoting in the JSON array stops two different sets of parts from
// joining into one key. Changing this format orphans the receipts already stored.
std::string receipt_key(const DeviceCall& call) {
    device::Caller caller = call.epoch ? device::policy::machine_caller(call.identity)
                                       : device::policy::classify(call.identity, call.plugin_id);
    Json key = Json::array();
    if (const auto* other = std::get_if<device::OtherCaller>(&caller)) {
        key.push_back("remote");
        key.push_back(other->origin);
        // The empty string holds the gateway's place, so remote keys keep four parts.
        key.push_back(other->gateway.value_or(""));
    } else {
        key.push_back("local");
    }
    key.push_back(call.operation_id);
    return key.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Members are initialised in the order the class declares them. The supervisor's backend takes
// m_runtime and m_sources, so both have to be declared before m_supervisor. core is copied into
// m_core, not moved, because later initialisers still read it.
DeviceHost::DeviceHost(Private, std::shared_ptr<device::DeviceCore> core, HostSources sources)
    : m_core(core),
      m_sources([&] {
          // Sources given by the caller win; just the empty ones are filled from the program's
          // own.
          PeerSources own = program_sources();
          if (!sources.peer.secret_values) sources.peer.secret_values = std::move(own.secret_values);
          if (!sources.peer.screen_query) sources.peer.screen_query = std::move(own.screen_query);
          if (!sources.peer.post_to_main) sources.peer.post_to_main = std::move(own.post_to_main);
          if (!sources.peer.opener) sources.peer.opener = std::move(own.opener);
          return std::move(sources.peer);
      }()),
      m_runtime(runtime::NodeRuntime::create(core->root() / "runtimes" / "node",
                                             sources.node_platform ? *sources.node_platform : builtin_node_platform())),
      m_supervisor(std::make_shared<DeviceBackend>(core, m_runtime, m_sources), supervisor_limits(core->timing())) {}

// make_shared has to reach the constructor from outside the class, so the constructor takes the
// Private tag instead of being private itself.
std::shared_ptr<DeviceHost> DeviceHost::create(std::shared_ptr<device::DeviceCore> core, HostSources sources) {
    return std::make_shared<DeviceHost>(Private{}, std::move(core), std::move(sources));
}

// Answers a repeated operation from its stored receipt, otherwise runs it. A receipt is stored
// when the plugin answered, with a result or an error, or may have run; a call that never reached
// it leaves none, so the same id can be tried again.
asio::awaitable<nlohmann::ordered_json> DeviceHost::invoke(DeviceCall call) {
    if (call.operation_id.empty() || call.operation_id.size() > OPERATION_ID_MAX_BYTES) {
        auto error = PluginCallError::make(PluginCallErrorCode::InvalidArgument, false, "operationId must be 1..=200 characters");
        co_return receipt(call.operation_id, "failed", nullptr, &error);
    }
    // Comes before run, so a repeat of a settled operation does not execute the command twice.
    if (auto stored = m_core->state().receipt(call.plugin_id, receipt_key(call))) co_return std::move(*stored);
    RunOutcome outcome = co_await run(call);
    // An abandoned call writes no receipt: whatever the run ended with, nobody waits for it.
    asio::cancellation_state abandoned = co_await asio::this_coro::cancellation_state;
    if (abandoned.cancelled() != asio::cancellation_type::none)
        co_return receipt(call.operation_id, "failed", nullptr, &outcome.error);
    // An error the plugin itself returned is as final as a result, so both are settled. Only
    // Kind::failed leaves the switch.
    switch (outcome.kind) {
    case RunOutcome::Kind::answered:
        co_return settle(call, receipt(call.operation_id, "succeeded", &outcome.result, nullptr));
    case RunOutcome::Kind::answered_error:
        co_return settle(call, receipt(call.operation_id, "failed", nullptr, &outcome.error));
    case RunOutcome::Kind::failed:
        break;
    }
    // Stored because the command may already have had its effect; a repeat gets "unknown" back
    // instead of running it again.
    if (outcome.outcome_unknown) co_return settle(call, receipt(call.operation_id, "unknown", nullptr, &outcome.error));
    co_return receipt(call.operation_id, "failed", nullptr, &outcome.error);
}

// A failure to store is only logged: the command has already run, so its caller still gets the
// true outcome.
nlohmann::ordered_json DeviceHost::settle(const DeviceCall& call, nlohmann::ordered_json receipt) {
    if (auto stored = m_core->state().put_receipt(call.plugin_id, receipt_key(call), receipt); !stored)
        core::log::warn(log_target, "device receipt not stored", {{"error", stored.error()}});
    return receipt;
}

// Takes the call by reference across many waits, which holds because invoke keeps it in its own
// frame until run ends. Steps 2 to 5 can suspend for long, so steps 7 to 9 check again what step 1
// and 2 found.
asio::awaitable<RunOutcome> DeviceHost::run(const DeviceCall& call) {
    // 1. The package.
    auto package = m_core->package(call.plugin_id);
    if (!package) co_return failed(std::move(package.error()));
    // 2. Who asks, and may they.
    auto authorized = co_await m_core->authorize_watched(*package, call);
    if (!authorized) co_return failed(std::move(authorized.error()));
    // 3. An unlocked screen.
    if (auto unlocked = co_await wait_unlocked(*authorized); !unlocked) co_return failed(std::move(unlocked.error()));
    // 4. The runtime, for script entries.
    if (std::holds_alternative<device::ScriptEntry>(package->entry)) {
        // Has to finish before step 5, which may start a process that needs the runtime.
        if (auto ready = co_await ensure_runtime(*package, *authorized); !ready) co_return failed(std::move(ready.error()));
    }
    // 5. The running generation.
    auto active = co_await unless_moved(m_supervisor.ensure_active(call.plugin_id), *authorized);
    // Two layers: an empty optional means the machine moved, an error inside it is the
    // supervisor's own.
    if (!active) co_return failed(disconnected());
    if (!*active) co_return failed(std::move(active->error()));
    std::shared_ptr<kestrafin_plugin_host::Generation> gen = std::move(**active);
    // 6. Its handler.
    if (!gen->handlers.contains(call.command))
        co_return failed(PluginCallError::make(PluginCallErrorCode::PluginFailed, true,
                                call.plugin_id + " did not register a handler for " + call.command));
    // 7, 8. Nothing changed while the call waited.
    auto now = m_core->package(call.plugin_id);
    if (!now) co_return failed(std::move(now.error()));
    // Compares the package read in step 1 with the one read just now, along with the earlier
    // authorization.
    if (auto still = m_core->still_authorized(*package, *now, call, *authorized); !still)
        co_return failed(std::move(still.error()));
    // 9. The generation runs the package that was authorized.
    if (gen->digest != package->digest)
        co_return failed(PluginCallError::make(PluginCallErrorCode::StaleContext, false,
                                call.plugin_id + " was updated while the call waited; run it again"));
    // The cast gives null both for a missing peer and for one of another type, so one check covers
    // both.
    auto peer = std::dynamic_pointer_cast<DevicePeer>(gen->channel->peer());
    if (!peer) co_return failed(PluginCallError::make(PluginCallErrorCode::PluginFailed, true, "the plugin process is not running"));

    // 10. The request, registered with the broker for exactly its length.
    const std::string& device_id = m_core->state().device_id();
    // The same id goes into the identity, the invocation parameters and the peer's registration,
    // which is how they are matched; it must not differ between them.
    const std::string invocation_id = std::string(INVOCATION_PREFIX) + call.operation_id;
    Json identity = device::policy::with_device_hop(call.identity, call.plugin_id, package->digest, gen->generation, device_id);
    identity["invocationId"] = invocation_id;
    // Stays null unless the identity has a root object with an origin: {"root":{"origin":"x"}}
    // gives "x", while a root that is a plain string gives null.
    Json origin = nullptr;
    if (call.identity.is_object()) {
        auto root = call.identity.find("root");
        if (root != call.identity.end() && root->is_object()) {
            auto o = root->find("origin");
            if (o != root->end()) origin = *o;
        }
    }
    Json params = Json::object();
    params["command"] = call.command;
    params["args"] = call.args;
    params["invocation"] = Json{{"invocationId", invocation_id},
                                {"command", call.command},
                                {"operationId", call.operation_id},
                                {"origin", std::move(origin)},
                                {"source", "device"},
                                {"host", {{"deviceId", device_id}}}};
    // Copies identity, since the next line moves it away; swapping the two would send an emptied
    // one. count() drops the unit, so deadlineMs is right only while invoke_limit counts
    // milliseconds.
    Json meta = Json{{"identity", identity}, {"deadlineMs", m_core->timing().invoke_limit.count()}};
    // Registered before the request is sent, so it is already there for whatever the plugin asks
    // while the command runs.
    peer->add_invocation(invocation_id, Invocation{authorized->caller, std::move(identity)});
    InvocationGuard registered(peer, invocation_id);
    kestrafin_plugin_host::CallGuard in_flight(gen);

    // 11. Send it.
    auto exchanging = gen->channel->exchange("command.invoke", std::move(params), std::move(meta),
                                             m_core->timing().invoke_limit);
    // Not wrapped in unless_moved: from here a move of the caller's machine no longer ends the
    // call, and the limit passed to exchange bounds it.
    auto exchanged = co_await std::move(exchanging);
    in_flight.release();
    auto& reply = exchanged.reply;
    if (!reply) {
        // Only a request handed to the plugin may have run there. One the channel never
        // queued (refused before it left, the process already gone, or no room in a full
        // queue before the time ran out) cannot have: the call failed and may be tried
        // again under the same operation id.
        co_return failed(std::move(reply.error()), exchanged.queued);
    }
    // Here the exchange worked and the error is the plugin's own answer, so it becomes
    // answered_error and is stored.
    if (!*reply) {
        RunOutcome out;
        out.kind = RunOutcome::Kind::answered_error;
        out.error = std::move(reply->error());
        co_return out;
    }
    RunOutcome out;
    out.kind = RunOutcome::Kind::answered;
    out.result = std::move(**reply);
    co_return out;
}

// Only the pauses are raced against a move, not the screen query. The lambda may hold authorized
// by reference because the wait is awaited to its end right here.
asio::awaitable<std::expected<void, PluginCallError>> DeviceHost::wait_unlocked(const Authorized& authorized) {
    // A wait between two asks ends when the caller's machine reconnects.
    ScreenPause sleep = [&authorized](std::chrono::milliseconds length) -> asio::awaitable<std::expected<void, PluginCallError>> {
        auto slept = co_await unless_moved(pause(length), authorized);
        if (!slept) co_return std::unexpected(disconnected());
        co_return std::expected<void, PluginCallError>{};
    };
    co_return co_await wait_until_unlocked(m_sources.screen_query, m_core->timing(), std::move(sleep));
}

// Returns at once when the runtime is there. The install report is dropped, as callers need only
// success or the error.
asio::awaitable<std::expected<void, PluginCallError>> DeviceHost::ensure_runtime(const DevicePackage& package,
                                                                                const Authorized& authorized) {
    if (m_runtime->installed()) co_return std::expected<void, PluginCallError>{};
    core::log::info(log_target, "installing the Node runtime for device code", {{"plugin", package.plugin_id}});
    auto installed = co_await unless_moved(install_within(m_runtime, m_core->timing().runtime_install), authorized);
    if (!installed) co_return std::unexpected(disconnected());
    if (!*installed) co_return std::unexpected(std::move(installed->error()));
    co_return std::expected<void, PluginCallError>{};
}

// plugin_id is taken by value so it survives the wait, and reset starts only after revoke has
// finished.
asio::awaitable<void> DeviceHost::stop(std::string plugin_id) {
    co_await m_supervisor.revoke(plugin_id);
    m_supervisor.reset(plugin_id);
}

// Gives the orderly stop a fixed budget and kills what still runs once that is used up. The host
// must stay alive until this ends, as the branch holds a bare pointer to its supervisor.
asio::awaitable<void> DeviceHost::shutdown() {
    auto stop_all = [](DeviceSupervisor* supervisor) -> asio::awaitable<std::optional<bool>> {
        co_await supervisor->stop_all();
        co_return true;
    };
    auto budget = [](std::chrono::nanoseconds d) -> asio::awaitable<std::optional<bool>> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer t(executor, d);
        auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // A cancelled timer must not yield false, or a stop that finished in time would look like
        // one that ran out.
        if (ec) co_return std::nullopt;
        co_return false;
    };
    std::vector<asio::awaitable<std::optional<bool>>> branches;
    branches.push_back(stop_all(&m_supervisor));
    branches.push_back(budget(m_core->timing().shutdown_budget));
    // No random rotation is needed, since the loop below gives the same answer for either order.
    auto done = co_await core::select(std::move(branches));
    // The budget's branch has a value only when it ran out (the other one ends with a value
    // even when it is cut short).
    bool ran_out = false;
    // With true alone ran_out stays false; with true and false together it becomes true, so the
    // kill also follows when both ended at once. An empty list kills nothing.
    for (const auto& d : done) ran_out = ran_out || !d.value;
    if (ran_out) m_supervisor.kill_running();
}

std::vector<gw_protocol::PluginProcessStatus> DeviceHost::statuses() const {
    auto list = m_supervisor.statuses();
    // Compares bytes, so the order is stable between calls and does not depend on the locale: "B"
    // comes before "a".
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return std::string_view(a.plugin_id).compare(b.plugin_id) < 0;
    });
    return list;
}

// Goes through text, because the status is written by the protocol's own writer and parsed back
// with its key order kept. Gives JSON null when either step fails.
nlohmann::ordered_json DeviceHost::runtime_status() const {
    core::json::Writer w;
    gw_protocol::write_json(w, m_runtime->status());
    auto text = std::move(w).finish();
    if (!text) return nullptr;
    // The false turns off exceptions: bad text comes back as a discarded value, which the next
    // line checks for.
    auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return nullptr;
    return parsed;
}

} // namespace device_host
