// The failure record command, answered on the spot.
#include "update_report/commands.hpp"

#include "update_report/last_update_failure.hpp"

#include <core/result.hpp>

namespace update_report {

// Looks up the shared handle under the state name "failure", and KF_TRY returns early if that
// lookup fails. An empty cell becomes a JSON null reply, while a stored record is sent whole.
kestrafin::CommandOutcome last_gateway_update_failure(kestrafin::CommandCall& call) {
    auto failure = KF_TRY(call.state<LastUpdateFailure>("failure"));
    auto record = failure->get();
    return record ? kestrafin::reply_json(*record) : kestrafin::reply_null();
}

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    return registry.add_sync(kestrafin::CommandId::last_gateway_update_failure, last_gateway_update_failure);
}

} // namespace update_report
