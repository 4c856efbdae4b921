// The IPC command `update_rollout_admits`, answered inside the dispatcher.
#include "rollout/rollout.hpp"

#include <core/result.hpp>

namespace rollout {

kestrafin::CommandOutcome update_rollout_admits(kestrafin::CommandCall& call) {
    // Both arguments are read before the rule is applied, so a call without a valid `manual` fails
    // even when its rollout is absent or not a number and would be admitted anyway.
    auto value = KF_TRY(call.optional_arg<nlohmann::json>("rollout"));
    auto manual = KF_TRY(call.arg<bool>("manual"));
    return kestrafin::reply_json(admits(value, manual));
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    return registry.add_sync(kestrafin::CommandId::update_rollout_admits, update_rollout_admits);
}

} // namespace rollout
