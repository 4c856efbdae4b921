// The plugin installer's GitHub commands on the IPC dispatcher: token status (synchronous),
// save and clear; API reads and downloads; source locks read (synchronous) and set. The
// GitHub commands fail with a `GithubError` object, the lock setter with its text.
#pragma once

#include "plugin_github/client.hpp"
#include "plugin_github/store.hpp"

#include <dispatch/command_dispatch.hpp>

#include <at_rest/protector.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace plugin_github {

// What the commands reach: the GitHub client, the data directory and the protector of the
// saved token. The program's are the shared client, `hosts::client_data_dir` and
// `at_rest::shared`.
struct Services {
    ClientSource client;
    std::function<std::filesystem::path()> data_dir;
    at_rest::Protector* protector = nullptr;
};
Services program_services();

// {"configured", "login"}.
nlohmann::ordered_json token_status(const std::optional<TokenFile>& file);
// What the token file held when read: a saved token that the keyring keeps locked away
// answers as configured, with its login.
using TokenRead = std::expected<std::optional<TokenFile>, TokenStore::Locked>;
nlohmann::ordered_json token_status(const TokenRead& read);

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry,
                                                   std::shared_ptr<const Services> services);
std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace plugin_github
