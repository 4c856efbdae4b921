// The editor commands' bodies and their registration.
#include "editor/commands.hpp"

#include "editor/platform.hpp"
#include "editor/ssh_config.hpp"

#include "hosts/data_dir.hpp"
#include "machines/commands.hpp"
#include "relay/relay.hpp"

#include <core/result.hpp>
#include <dispatch/command_call.hpp>

namespace editor {

using Kind = kestrafin::error_objects::EditorLaunchKind;

namespace {

// Wraps kind and text as the error side, so a coroutine that returns `std::expected<void,
// OpenError>` can `co_return` the result directly.
std::unexpected<OpenError> refuse(Kind kind, std::string message) {
    return std::unexpected(OpenError{kind, std::move(message)});
}

constexpr std::string_view k_edit_config = "Could not edit ~/.ssh/config: ";
constexpr std::string_view k_write_managed = "Could not write ~/.ssh/kestrafin_config: ";

// A missing target counts as not local, so `editor_open` sends such a machine down the remote
// path, where `preflight` words the refusal.
bool is_local(const std::optional<gateway::ConnectTarget>& target) {
    return target && (std::holds_alternative<gateway::LocalTarget>(*target) ||
                      std::holds_alternative<gateway::SocketTarget>(*target));
}

} // namespace

// The install, set-machines and open commands all take the socket path from here, so the managed
// file they render names the same socket whichever of them wrote it last.
std::filesystem::path socket_path() { return hosts::client_data_dir() / "ssh-proxy.sock"; }

// A "~/.ssh/config" that cannot be read also gives `include_present` false, so false does not
// prove that the line is missing.
nlohmann::json ssh_status() { return {{"supported", true}, {"include_present", ssh_config::include_present()}}; }

// The include line has to go in first: `write_machines` writes nothing while it is absent, so the
// reverse order would succeed without a managed file. When the second step fails, the include line
// stays in place; the prefix of the error tells which of the two files was the trouble.
std::expected<void, SshCommandError> ssh_install(const EditorState& state, const std::filesystem::path& socket) {
    if (auto done = ssh_config::install_include(); !done)
        return std::unexpected(SshCommandError{std::string(k_edit_config) + done.error().message});
    if (auto done = ssh_config::write_machines(state.machines(), socket); !done)
        return std::unexpected(SshCommandError{std::string(k_write_managed) + done.error().message});
    return {};
}

std::expected<void, SshCommandError> ssh_uninstall() {
    if (auto done = ssh_config::uninstall(); !done)
        return std::unexpected(SshCommandError{std::string(k_edit_config) + done.error().message});
    return {};
}

// The state is replaced before the file is written and stays replaced when the write fails, so
// names follow the new list either way. Success does not mean the file exists: without the include
// line in effect nothing is written.
std::expected<void, SshCommandError> set_machines(EditorState& state, std::vector<machines::NetMachine> list,
                                                  const std::filesystem::path& socket) {
    // Passed as a copy, not moved, because the write below still needs the list.
    state.set_machines(list);
    if (auto done = ssh_config::write_machines(list, socket); !done)
        return std::unexpected(SshCommandError{std::string(k_write_managed) + done.error().message});
    return {};
}

// Looks every command up anew on each call, so an editor installed meanwhile shows up on the next
// one. Editors that are not found stay in the list with "installed" false.
nlohmann::json list_editors() {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : editors()) {
        bool installed = platform::unix::linux::editor::editor_location(e.commands).has_value();
        out.push_back({{"id", std::string(e.id)}, {"name", std::string(e.name)}, {"installed", installed}});
    }
    return out;
}

// Asks the machine's gateway for "ssh.status" before anything is opened. An answer, even a
// negative one, is settled in the first block; the code below it only sorts failed requests into
// refusals with a text the user can act on.
asio::awaitable<std::expected<void, OpenError>> preflight(gateway::GatewayManager& gateway, std::string host_id,
                                                          std::string display) {
    auto status = co_await gateway.request(host_id, "ssh.status", nlohmann::json::object());
    if (status) {
        const auto& r = *status;
        if (r.is_object()) {
            auto available = r.find("available");
            // Only a boolean true lets the open go on; a missing field, 1 or "true" falls through
            // to a refusal. The type test must come before `get<bool>()`, which throws on a value
            // of another type.
            if (available != r.end() && available->is_boolean() && available->get<bool>())
                co_return std::expected<void, OpenError>{};
            auto reason = r.find("reason");
            if (reason != r.end() && reason->is_string()) co_return refuse(Kind::unavailable, reason->get<std::string>());
        }
        co_return refuse(Kind::unavailable, "SSH is not available on this machine");
    }
    const gateway::GatewayError& error = status.error();
    using GK = gateway::GatewayError::Kind;
    if (error.kind() == GK::not_connected) {
        // The error alone says only that there is no connection, so the target is fetched to tell
        // a missing sign-in from an ordinary disconnect.
        auto target = co_await gateway.target(host_id);
        if (target) {
            if (const auto* p2p = std::get_if<gateway::P2pTarget>(&*target)) {
                bool over_ours = std::any_of(p2p->relays.begin(), p2p->relays.end(),
                                             [](const url::Url& r) { return relay::is_kestrafin_relay(r); });
                // Sign-in is given as the cause when one of the relays is Kestrafin's or the
                // target has no token. A target with a token and only other relays gets the plain
                // "isn't connected" text even while signed out; with no relays at all, the token
                // alone decides.
                if ((over_ours || !p2p->token) && !relay::SIGNED_IN.load())
                    co_return refuse(Kind::unavailable, std::string(relay::sign_in_refusal));
            }
        }
        co_return refuse(Kind::unavailable, display + " isn't connected in Kestrafin");
    }
    // -32601 is JSON-RPC's "method not found": the gateway answered but does not know
    // "ssh.status", so it needs the same update as an incompatible one.
    if ((error.kind() == GK::rpc && error.code() == -32601) || error.kind() == GK::incompatible)
        co_return refuse(Kind::update_gw, "Update gw on " + display + " (Options \u203A Machines)");
    co_return refuse(Kind::unavailable, error.text());
}

// Takes its strings by value because they must outlive the suspensions below. A local open ends
// before `preflight`, so it needs neither a gateway answer nor the SSH configuration; a remote one
// passes every check before the editor or URL handler is started.
asio::awaitable<std::expected<void, OpenError>> editor_open(OpenContext context, std::string editor_id,
                                                            std::string host_id, std::string path) {
    const Editor* editor = find_editor(editor_id);
    if (!editor) co_return refuse(Kind::failed, "Unknown editor " + editor_id);
    // Looked up for editors opened by URL too: there the path only proves that the editor is
    // installed, as `open_remote` uses it just for `own_command`.
    auto command = platform::unix::linux::editor::editor_location(editor->commands);
    if (!command) co_return refuse(Kind::not_installed, std::string(editor->name) + " isn't installed");

    auto target = co_await context.gateway->target(host_id);
    if (host_id == "local" || is_local(target)) {
        // The path is the editor's argument: one that starts with "-" would be an option.
        if (!path.empty() && path.front() == '-') co_return refuse(Kind::failed, "Can't open a path that starts with \"-\"");
        // The system would cut the path at a NUL and the editor would open another folder.
        if (path.find('\0') != std::string::npos)
            co_return refuse(Kind::failed, "Can't open a path that holds a NUL byte");
        auto launched = co_await platform::unix::linux::editor::editor_launch(*command, path, context.timing);
        if (!launched) co_return refuse(Kind::failed, std::move(launched).error());
        co_return std::expected<void, OpenError>{};
    }

    const std::string display = display_name(*context.state, host_id);
    // Comes before the include check, so a machine that cannot offer SSH is refused before the
    // user is asked to change "~/.ssh/config".
    if (auto ready = co_await preflight(*context.gateway, host_id, display); !ready) co_return std::move(ready);
    if (!ssh_config::include_present()) co_return refuse(Kind::needs_ssh_config, "Adds Kestrafin hosts to ~/.ssh/config");

    // Only a machine with a block of its own is reached under its alias: of two machines
    // with one name, the block routes to the lower id.
    const auto list = context.state->machines();
    // The same copy of the list gives the alias and the file content, so both follow one set of
    // machines. With two machines named "dev" and ids "a1" and "b2", "dev.kestrafin" belongs to
    // "a1" and opening "b2" is refused here.
    auto alias = ssh_config::alias_of(list, host_id);
    if (!alias) co_return refuse(Kind::failed, display + " has no .kestrafin name yet");
    // Brings the file up to date before the editor's SSH reads it, for instance after an earlier
    // `set_machines` whose write failed. An unchanged file is not rewritten.
    if (auto written = ssh_config::write_machines(list, context.socket); !written)
        co_return refuse(Kind::failed, std::string(k_write_managed) + written.error().message);

    // This shared pointer keeps the opener alive across the awaits, even if the state is given
    // another one meanwhile.
    auto opener = context.state->url_opener();
    if (!opener && editor->remote == RemoteBy::url_handler)
        co_return refuse(Kind::failed, "The desktop's URL handler is not available");
    struct NoOpener final : UrlOpener {
        asio::awaitable<std::expected<void, std::string>> open_url(std::string) override {
            co_return std::unexpected(std::string("The desktop's URL handler is not available"));
        }
    };
    NoOpener none;
    auto opened = co_await open_remote(*editor, *command, *alias, path, opener ? *opener : static_cast<UrlOpener&>(none),
                                       context.timing);
    if (!opened) co_return refuse(Kind::failed, std::move(opened).error());
    co_return std::expected<void, OpenError>{};
}

namespace {

using kestrafin::CommandCall;
using kestrafin::CommandOutcome;

// Serves both error types, `SshCommandError` and `OpenError`, through `error_json`; success
// carries no value and becomes a null reply.
template <class E>
CommandOutcome reply(const std::expected<void, E>& done) {
    if (!done) return std::unexpected(kestrafin::Rejection{kestrafin::error_json(done.error())});
    return kestrafin::reply_null();
}

asio::awaitable<CommandOutcome> ssh_status_command(CommandCall&) { co_return kestrafin::reply_json(ssh_status()); }

asio::awaitable<CommandOutcome> ssh_install_command(CommandCall& call) {
    auto state = call.state<EditorState>("state");
    if (!state) co_return std::unexpected(state.error());
    co_return reply(ssh_install(**state, socket_path()));
}

asio::awaitable<CommandOutcome> ssh_uninstall_command(CommandCall&) { co_return reply(ssh_uninstall()); }

asio::awaitable<CommandOutcome> set_machines_command(CommandCall& call) {
    auto list = machines::read_net_machines_arg(call);
    if (!list) co_return std::unexpected(list.error());
    auto state = call.state<EditorState>("state");
    if (!state) co_return std::unexpected(state.error());
    co_return reply(set_machines(**state, std::move(*list), socket_path()));
}

asio::awaitable<CommandOutcome> list_command(CommandCall&) { co_return kestrafin::reply_json(list_editors()); }

// Arguments are read first, then the managed states, and the first failure is the reply, so
// nothing is launched on incomplete input.
asio::awaitable<CommandOutcome> open_command(CommandCall& call) {
    auto editor_id = call.arg<std::string>("editor");
    if (!editor_id) co_return std::unexpected(editor_id.error());
    auto host_id = call.arg<std::string>("hostId");
    if (!host_id) co_return std::unexpected(host_id.error());
    auto path = call.arg<std::string>("path");
    if (!path) co_return std::unexpected(path.error());
    auto gateway = call.state<gateway::GatewayManager>("manager");
    if (!gateway) co_return std::unexpected(gateway.error());
    auto state = call.state<EditorState>("state");
    if (!state) co_return std::unexpected(state.error());
    // The empty braces leave the launch timing at its defaults.
    OpenContext context{std::move(*gateway), std::move(*state), socket_path(), {}};
    auto done = co_await editor_open(std::move(context), std::move(*editor_id), std::move(*host_id), std::move(*path));
    co_return reply(done);
}

} // namespace

std::expected<void, std::string> register_commands(kestrafin::CommandRegistry& registry) {
    using kestrafin::CommandId;
    KF_TRY_VOID(registry.add_async(CommandId::editor_ssh_status, ssh_status_command));
    KF_TRY_VOID(registry.add_async(CommandId::editor_ssh_install, ssh_install_command));
    KF_TRY_VOID(registry.add_async(CommandId::editor_ssh_uninstall, ssh_uninstall_command));
    KF_TRY_VOID(registry.add_async(CommandId::editor_set_machines, set_machines_command));
    KF_TRY_VOID(registry.add_async(CommandId::editor_list, list_command));
    KF_TRY_VOID(registry.add_async(CommandId::editor_open, open_command));
    return {};
}

} // namespace editor
