// The two IPC commands of the backend configuration: `backend_config` shows the record in
// force, `backend_config_set` checks, saves and puts in force new values, signs the
// account out of a site that is being left and has peer-to-peer machines dial again.
// The account and gateway areas reach these commands through the small interfaces below.
#pragma once

#include "backend/backend.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace backend {

// Signs the account out because the site changes (`AccountManager::sign_out_for_new_site`).
// Called while `config()` still returns the old site; reports no failure.
class AccountSignOut {
public:
    virtual ~AccountSignOut() = default;
    virtual asio::awaitable<void> sign_out_for_new_site() = 0;
};

// Wakes every peer-to-peer machine's connection so it dials at once
// (`GatewayManager::redial_p2p`); reports no failure.
class P2pRedial {
public:
    virtual ~P2pRedial() = default;
    virtual asio::awaitable<void> redial_p2p() = 0;
};

// The shell's emission of an application event to every webview. Fails with the shell's
// error text.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    [[nodiscard]] virtual std::expected<void, std::string> emit_to_all(std::string_view event,
                                                                       const nlohmann::ordered_json& payload) = 0;
};

inline constexpr std::string_view changed_event = "backend-changed";

struct CommandPeers {
    std::shared_ptr<AccountSignOut> account;
    std::shared_ptr<P2pRedial> gateway;
    std::shared_ptr<EventEmitter> events;
};

// Where the commands read and write; the defaults are the process-wide slot and
// "backend.json" in the data directory.
struct CommandStore {
    current::Slot* slot = nullptr;       // nullptr: current::CURRENT()
    std::filesystem::path file;          // empty: file_path()
};

// `backend_config`: the configuration in force. Never fails.
BackendConfig backend_config(const CommandStore& store = {});

// `backend_config_set` with the "siteOrigin" and "relayUrl" arguments (absent or null:
// nullopt). Fails with a normalisation message (labels "Site URL" and "Relay URL") or the
// save's message. Calls are serialised, so the file and the record in force agree after
// each of them.
asio::awaitable<std::expected<BackendConfig, std::string>> backend_config_set(std::optional<std::string> site_origin,
                                                                              std::optional<std::string> relay_url,
                                                                              CommandPeers peers,
                                                                              CommandStore store);
// The same on the process-wide slot and "backend.json" in the data directory.
asio::awaitable<std::expected<BackendConfig, std::string>> backend_config_set(std::optional<std::string> site_origin,
                                                                              std::optional<std::string> relay_url,
                                                                              CommandPeers peers);

} // namespace backend
