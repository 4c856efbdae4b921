// The opener's decision over the command authority: the scopes the access check kept for
// the call (the command scope of its entries and the global scope "opener") decide
// whether the URL may be opened, with the texts of authority::decide_open_url.
#pragma once

#include "authority/command_authority.hpp"
#include "webshell_plugins/opener.hpp"

#include <memory>

namespace startup {

webshell::plugins::opener::UrlDecision opener_decision(std::shared_ptr<const authority::CommandAuthority> authority);

} // namespace startup
