// AccountManager: the account state every site call asks for its credentials. This is
// its empty form, managed from start-up so that commands and tasks find it; it holds no
// session, because signing in is not part of this build yet.
#pragma once

#include <memory>

namespace account {

class AccountManager {
public:
    // `AccountManager::new`. The empty form reads nothing.
    static std::shared_ptr<AccountManager> create() { return std::make_shared<AccountManager>(); }
};

} // namespace account
