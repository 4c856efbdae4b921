// The one command without an area of its own.
#include "dispatch/app_update_blocker.hpp"

namespace kestrafin {

CommandOutcome app_update_blocker(CommandCall&) { return reply_null(); }

std::expected<void, std::string> register_dispatch_commands(CommandRegistry& registry) {
    return registry.add_sync(CommandId::app_update_blocker, app_update_blocker);
}

} // namespace kestrafin
