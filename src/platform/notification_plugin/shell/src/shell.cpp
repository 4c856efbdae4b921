// The "notification" shell plugin over the notification plugin's commands. Calls that
// reach the session bus run on the blocking pool, never on the main thread.
#include "platform/notification_plugin/shell.hpp"

#include "core/runtime.hpp"

#include <asio/post.hpp>

namespace platform::notification_plugin {

namespace {

namespace np = platform::notification_plugin;

using Body = std::function<commands::Reply(Notifications&, const nlohmann::json&)>;

// Joins the shell's command calls to the bodies in the commands namespace, with one shared
// Notifications object behind those that need it. Bodies that wait for the desktop service go
// through on_pool, which answers later through the responder; the others return their reply
// directly as sync commands. Arguments pass through args_of, which puts an empty object in place
// of absent JSON, so the bodies report a missing key in the usual way.
const nlohmann::json& args_of(const webshell::Invoke& invoke) {
    static const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json* args = invoke.json();
    return args ? *args : none;
}

// A reply that holds a value resolves the page's call, and one that holds an error rejects it with
// the text.
void finish(const webshell::Responder& responder, const commands::Reply& reply) {
    if (reply) responder.resolve(*reply);
    else responder.reject(reply.error());
}

// A command that talks to the desktop service: its body runs on the blocking pool.
webshell::PluginCommand on_pool(std::shared_ptr<Notifications> notifications, Body body) {
    return [notifications, body = std::move(body)](const webshell::AppHandle&, webshell::Invoke&& invoke) {
        // The task runs after this handler has returned, so it takes copies of the arguments and
        // the responder instead of references into the invoke. The copied shared pointer keeps the
        // Notifications object alive until the task is done.
        asio::post(core::runtime::blocking_pool(),
                   [notifications, body, args = args_of(invoke), responder = invoke.responder] {
                       finish(responder, body(*notifications, args));
                   });
    };
}

// For bodies that need neither the arguments nor the notification service; both handler parameters
// are ignored.
webshell::SyncPluginCommand at_once(std::function<commands::Reply()> body) {
    return [body = std::move(body)](const webshell::AppHandle&, const webshell::Invoke&) { return body(); };
}

} // namespace

std::expected<webshell::Plugin, webshell::ShellError> shell_plugin(std::string app_name) {
    // Shared by the command closures, so ids, action types and listeners registered through one
    // command are seen by the others.
    auto notifications = std::make_shared<Notifications>(std::move(app_name));
    webshell::PluginBuilder builder{std::string(np::k_plugin_name)};
    builder.js_init_script(np::page_script())
        .command("notify", on_pool(notifications, commands::notify))
        .command("show", on_pool(notifications, commands::show))
        .command("batch", on_pool(notifications, commands::batch))
        .command("remove_active", on_pool(notifications, commands::remove_active))
        .sync_command("cancel", [](const webshell::AppHandle&, const webshell::Invoke& invoke) {
            return commands::cancel(args_of(invoke));
        })
        .sync_command("get_pending", at_once(commands::get_pending))
        .sync_command("get_active", [notifications](const webshell::AppHandle&, const webshell::Invoke&) {
            // Needs no pool: it copies the table under its mutex and makes no bus call.
            return commands::get_active(*notifications);
        })
        .sync_command("register_action_types", [notifications](const webshell::AppHandle&, const webshell::Invoke& invoke) {
            return commands::register_action_types(*notifications, args_of(invoke));
        })
        .sync_command("register_listener", [notifications](const webshell::AppHandle& app, const webshell::Invoke& invoke) {
            // Events go to the handler channel of the calling page, which drops them once that
            // page is gone.
            const auto& args = args_of(invoke);
            // A missing `handler` and one that does not parse as a channel both end as nullopt, so
            // the check below covers the two cases.
            auto handler = args.contains("handler") ? webshell::parse_channel_ref(args["handler"]) : std::nullopt;
            if (!handler) return commands::Reply(std::unexpected(std::string("register_listener needs a channel `handler`")));
            auto sender = app.channel(invoke.caller.webview_label, *handler);
            if (!sender) return commands::Reply(std::unexpected(std::string("the calling webview is gone")));
            // The listener owns a copy of the sender, because it is called long after this invoke
            // is over.
            return commands::register_listener(*notifications, args, [sender = *sender](const nlohmann::ordered_json& payload) {
                // Compact output (indent -1). The replace handler swaps invalid UTF-8 for the
                // replacement character, where the default handler would throw out of the
                // listener, which for action events runs on the bus thread.
                sender.send_json_text(payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
            });
        })
        .sync_command("check_permissions", at_once(commands::check_permissions))
        .sync_command("permission_state", at_once(commands::permission_state))
        .sync_command("request_permission", at_once(commands::request_permission))
        .sync_command("is_permission_granted", at_once(commands::is_permission_granted))
        .sync_command("create_channel", at_once(commands::create_channel))
        .sync_command("delete_channel", at_once(commands::delete_channel))
        .sync_command("list_channels", at_once(commands::list_channels));
    auto plugin = builder.build();
    if (!plugin) return std::unexpected(webshell::ShellError{"valid plugin"});
    return plugin;
}

std::expected<void, webshell::ShellError> notification_plugin(webshell::Builder& builder, std::string app_name) {
    auto plugin = shell_plugin(std::move(app_name));
    // On failure the builder is left as it was, with no plugin added.
    if (!plugin) return std::unexpected(plugin.error());
    builder.plugin(std::move(*plugin));
    return {};
}

} // namespace platform::notification_plugin
