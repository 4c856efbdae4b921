// What the account asks of the machines: forget the cached list on sign-out, show the
// pages the empty list, and name every known machine for the endpoint registration.
#pragma once

#include <account/account_manager.hpp>

#include <memory>

namespace machines {

// The account's machines interface, to hand to AccountManager::create.
std::shared_ptr<account::Machines> account_hooks();

} // namespace machines
