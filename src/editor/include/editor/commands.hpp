// The six editor commands: `editor_ssh_status`, `editor_ssh_install`,
// `editor_ssh_uninstall`, `editor_set_machines`, `editor_list` and `editor_open`, as
// plain bodies over their inputs (tested directly) and registered on the dispatcher.
#pragma once

#include "editor/editor_state.hpp"
#include "editor/launch.hpp"

#include "gateway/gateway_manager.hpp"
#include "machines/book.hpp"
#include "replies/error_json.hpp"

#include <dispatch/command_dispatch.hpp>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace editor {

// The refusal of the SSH-configuration commands: {"message"} for the page.
struct SshCommandError {
    std::string message;
    const std::string& text() const { return message; }
    nlohmann::json to_json() const { return kestrafin::error_objects::editor_ssh_failure(message); }
};

// The refusal of `editor_open`: {"kind", "message"} for the page.
struct OpenError {
    kestrafin::error_objects::EditorLaunchKind kind;
    std::string message;
    nlohmann::json to_json() const { return kestrafin::error_objects::editor_launch_failure(kind, message); }
    bool operator==(const OpenError&) const = default;
};

// The proxy socket the managed configuration points at: "ssh-proxy.sock" in the
// program's data directory.
[[nodiscard]] std::filesystem::path socket_path();

// {"supported": true, "include_present": <bool>}.
[[nodiscard]] nlohmann::json ssh_status();
// Installs the include, then writes the managed file from the stored list.
[[nodiscard]] std::expected<void, SshCommandError> ssh_install(const EditorState& state,
                                                               const std::filesystem::path& socket);
[[nodiscard]] std::expected<void, SshCommandError> ssh_uninstall();
// Stores the list (kept even when the write then fails) and writes the managed file.
[[nodiscard]] std::expected<void, SshCommandError> set_machines(EditorState& state,
                                                                std::vector<machines::NetMachine> list,
                                                                const std::filesystem::path& socket);
// One {"id", "name", "installed"} per editor, in table order.
[[nodiscard]] nlohmann::json list_editors();

struct OpenContext {
    std::shared_ptr<gateway::GatewayManager> gateway;
    std::shared_ptr<EditorState> state;
    std::filesystem::path socket;
    LaunchTiming timing;
};

// `editor_open`: a local folder through the editor's command, a remote one over SSH after
// the gateway's "ssh.status", the include and the machine's own alias are checked.
[[nodiscard]] asio::awaitable<std::expected<void, OpenError>> editor_open(OpenContext context, std::string editor_id,
                                                                          std::string host_id, std::string path);

// "ssh.status" of the machine: nothing when SSH can be opened, else the refusal.
[[nodiscard]] asio::awaitable<std::expected<void, OpenError>> preflight(gateway::GatewayManager& gateway,
                                                                        std::string host_id, std::string display);

[[nodiscard]] std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry);

} // namespace editor
