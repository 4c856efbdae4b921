// The "notification" shell plugin over the notification plugin's commands.
#include "platform/notification_plugin/shell.hpp"

#include "core/runtime.hpp"

#include <asio/post.hpp>

namespace platform::notification_plugin {

std::expected<webshell::Plugin, webshell::ShellError> shell_plugin(std::string app_name) {
    namespace np = platform::notification_plugin;
    auto notifier = std::make_shared<const np::Notifier>(std::move(app_name));
    auto plugin =
        webshell::PluginBuilder(std::string(np::k_plugin_name))
            .js_init_script(np::page_script())
            .command("notify",
                     [notifier](const webshell::AppHandle&, webshell::Invoke&& invoke) {
                         const nlohmann::json* args = invoke.json();
                         nlohmann::json copy = args ? *args : nlohmann::json();
                         asio::post(core::runtime::blocking_pool(),
                                    [notifier, copy = std::move(copy), responder = invoke.responder] {
                                        auto shown = np::notify(*notifier, copy);
                                        if (shown)
                                            responder.resolve(nullptr);
                                        else
                                            responder.reject(shown.error());
                                    });
                     })
            .sync_command("request_permission",
                          [](const webshell::AppHandle&, const webshell::Invoke&)
                              -> std::expected<nlohmann::json, std::string> { return np::request_permission(); })
            .sync_command("is_permission_granted",
                          [](const webshell::AppHandle&, const webshell::Invoke&)
                              -> std::expected<nlohmann::json, std::string> { return np::is_permission_granted(); })
            .build();
    if (!plugin) return std::unexpected(webshell::ShellError{"valid plugin"});
    return plugin;
}

std::expected<void, webshell::ShellError> notification_plugin(webshell::Builder& builder, std::string app_name) {
    auto plugin = shell_plugin(std::move(app_name));
    if (!plugin) return std::unexpected(plugin.error());
    builder.plugin(std::move(*plugin));
    return {};
}

} // namespace platform::notification_plugin
