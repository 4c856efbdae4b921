// The connection actor of one machine: dial, handshake ("auth" on peer-to-peer streams,
// then "hello", the version rating, "gateway.compat", "gateway.connected"), serve, and
// after a failure "gateway.connection_error" and a wait with back-off, for as long as the
// machine's host-table entry lives. Requests reach it through the machine's command
// queue; a new target on the target watch makes it redial at once.
#pragma once

#include "gateway/activity.hpp"
#include "gateway/actor_command.hpp"
#include "gateway/clock.hpp"
#include "gateway/compat.hpp"
#include "gateway/dial.hpp"
#include "gateway/event_sink.hpp"
#include "gateway/target.hpp"
#include "gateway/timing.hpp"

#include "core/bounded_queue.hpp"
#include "core/notify.hpp"
#include "core/watch.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// How one connection attempt ended.
struct ActorLoopExit {
    enum class Kind : std::uint8_t { queue_closed, target_changed, lost, refused };
    Kind kind;
    std::string message;  // lost and refused

    static ActorLoopExit queue_closed() { return {Kind::queue_closed, {}}; }
    static ActorLoopExit target_changed() { return {Kind::target_changed, {}}; }
    static ActorLoopExit lost(std::string m) { return {Kind::lost, std::move(m)}; }
    static ActorLoopExit refused(std::string m) { return {Kind::refused, std::move(m)}; }
    bool operator==(const ActorLoopExit&) const = default;
};

// The one lost text that signing in cures ("needs_sign_in" in the connection error).
inline constexpr std::string_view k_sign_in_needed = "Sign in to reach machines over the Kestrafin relay";
inline constexpr std::string_view k_new_address = "reconnecting to the machine's new address";

// The text for the user of a refused "auth", and whether a normal retry may cure it:
// -32003 "Couldn't check your account — try again" (retry); -32002 "Sign in with the
// account this machine is linked to"; anything else in the account form "This machine's
// gateway is too old to sign in with an account: update it, or pair it with a pairing
// string", with a token "gateway rejected token (authentication failed)".
struct AuthRefusal {
    std::string text;
    bool retry = false;
    bool operator==(const AuthRefusal&) const = default;
};
[[nodiscard]] AuthRefusal auth_refusal(const nlohmann::json& error, bool account_form);

// What every actor of one manager shares: the clock, the time limits and the dial.
struct ActorDeps {
    std::shared_ptr<Clock> clock = steady_clock();
    Timing timing;
    std::shared_ptr<P2pDialer> p2p = unbuilt_p2p_dialer();
};

// Everything GatewayManager::connect hands to a new actor.
struct ActorContext {
    std::string host_id;
    std::shared_ptr<EventSink> sink;
    core::WatchReceiver<ConnectTarget> target;
    std::shared_ptr<core::Notify> wake;
    core::QueueReceiver<ActorCommand> commands;
    std::shared_ptr<core::WatchSender<CompatInfo>> compat;
    AttachTable subscriptions;
    std::shared_ptr<ConnActivity> activity;
    std::shared_ptr<ReleaseSlot> releases = std::make_shared<ReleaseSlot>();
};

// Completes (true) when the target watch holds a target the actor has not seen yet;
// never completes once the manager dropped the watch's sender; false when cancelled.
[[nodiscard]] asio::awaitable<bool> target_changed(core::WatchReceiver<ConnectTarget>& target);

// The actor task. Runs until its command queue closes, then hands back its subscriptions.
[[nodiscard]] asio::awaitable<AttachTable> run_actor(ActorContext context, ActorDeps deps);

// What runs a machine's actor: run_actor by default, a stand-in in tests.
using ActorRunner = std::function<asio::awaitable<AttachTable>(ActorContext)>;
[[nodiscard]] ActorRunner default_actor_runner(ActorDeps deps);

} // namespace gateway
