// The account commands on the IPC dispatcher (`account_status`, `account_sign_in_begin`,
// `account_sign_in_cancel`, `account_refresh`, `account_sign_out`), each answering with
// the account status, and the account's sign-out for a change of site as the backend
// settings command finds it.
#pragma once

#include "account/account_manager.hpp"

#include <backend/ipc.hpp>
#include <dispatch/command_dispatch.hpp>

namespace account {

asio::awaitable<kestrafin::CommandOutcome> account_status_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> account_sign_in_begin_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> account_sign_in_cancel_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> account_refresh_command(kestrafin::CommandCall& call);
asio::awaitable<kestrafin::CommandOutcome> account_sign_out_command(kestrafin::CommandCall& call);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

// `AccountManager::sign_out_for_new_site` for `backend_config_set`.
class SiteChange final : public backend::SiteChangeSignOut {
public:
    explicit SiteChange(std::shared_ptr<AccountManager> manager) : m_manager(std::move(manager)) {}
    asio::awaitable<void> sign_out_for_new_site(std::shared_ptr<const kestrafin::AppServices> app) override;

private:
    std::shared_ptr<AccountManager> m_manager;
};

} // namespace account
