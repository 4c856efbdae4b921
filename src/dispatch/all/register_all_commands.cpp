// Calls each built area's registration function.
#include "dispatch/register_all_commands.hpp"

#include "dispatch/app_update_blocker.hpp"

#include <core/result.hpp>

#include "gadget/commands.hpp"
#include "menubar/commands.hpp"

namespace kestrafin {

// Fills the registry area by area, the dispatcher's own commands first; the first failure ends the
// run with its text and leaves earlier bodies registered.
std::expected<void, std::string> register_all_commands(CommandRegistry& registry) {
    KF_TRY_VOID(register_dispatch_commands(registry));
    KF_TRY_VOID(menubar::register_commands(registry));
    KF_TRY_VOID(gadget::register_commands(registry));
    return {};
}

} // namespace kestrafin
