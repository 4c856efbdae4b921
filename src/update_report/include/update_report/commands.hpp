// `last_gateway_update_failure`: the page fetches the record of the last failed install or
// update of this computer's daemon, or null when none failed in this run.
#pragma once

#include <dispatch/command_dispatch.hpp>

namespace update_report {

kestrafin::CommandOutcome last_gateway_update_failure(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace update_report
