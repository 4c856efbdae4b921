// The shell's plugin framework.
//
// A plugin has a name and any of:
//   - commands, invoked by the page as "plugin:<name>|<command>" once the access check
//     allows the key; a command receives the call and finishes its Responder exactly
//     once, at once (on the main thread) or later from any thread;
//   - document-start scripts, added to every webview the shell creates, run in the top
//     frame before the page's own scripts;
//   - a set-up hook, run while the application is built (Builder::build), in the order
//     the plugins were added, with the plugin's settings from the configuration (null
//     when it has none); it may manage state (AppHandle::manage). A failing hook fails
//     the build;
//   - a webview-created hook, called for every webview right after it is created;
//   - an on-ready hook, called once when the loop is ready and the windows exist, before
//     the program's setup step.
//
//   auto plugin = webshell::PluginBuilder("kestrafin-push")
//                     .setup([](webshell::AppHandle& app, const nlohmann::json&) {
//                         (void)app.manage(std::make_shared<KestrafinPush>());
//                         return std::expected<void, std::string>{};
//                     })
//                     .sync_command("insets", [](const webshell::AppHandle&, const webshell::Invoke&)
//                                                 -> std::expected<nlohmann::json, std::string> { return nullptr; })
//                     .build();
//   if (!plugin) fatal(plugin.error().message);   // the program exits with 101
//   builder.plugin(std::move(*plugin));
//
// Names: lower-case ASCII letters, digits and "-", starting with a letter, and none of
// the core areas (app, event, image, menu, path, resources, tray, webview, window) nor
// "__channel__". Command names: lower-case letters, digits and "_".
#pragma once

#include "webshell/app.hpp"
#include "webshell/ipc.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace webshell {

class PluginBuilder;
namespace detail {
// A builder for the shell's own core areas, whose names plugins may not take.
PluginBuilder core_builder(std::string name);
} // namespace detail

// A command of a plugin: finishes invoke.responder exactly once.
using PluginCommand = std::function<void(const AppHandle&, Invoke&&)>;
// A synchronous command: its value resolves the call, its error text rejects it.
using SyncPluginCommand = std::function<std::expected<nlohmann::json, std::string>(const AppHandle&, const Invoke&)>;

using PluginSetup = std::function<std::expected<void, std::string>(AppHandle&, const nlohmann::json& settings)>;
using WebviewCreated = std::function<void(Webview&)>;
using PluginReady = std::function<void(AppHandle&)>;

class Plugin {
public:
    const std::string& name() const { return m_name; }
    const std::map<std::string, PluginCommand, std::less<>>& commands() const { return m_commands; }
    const std::vector<std::string>& scripts() const { return m_scripts; }
    const PluginSetup& setup() const { return m_setup; }
    const WebviewCreated& on_webview_created() const { return m_webview_created; }
    const PluginReady& on_ready() const { return m_ready; }

private:
    friend class PluginBuilder;
    std::string m_name;
    std::map<std::string, PluginCommand, std::less<>> m_commands;
    std::vector<std::string> m_scripts;
    PluginSetup m_setup;
    WebviewCreated m_webview_created;
    PluginReady m_ready;
};

class PluginBuilder {
public:
    explicit PluginBuilder(std::string name);

    PluginBuilder& command(std::string name, PluginCommand command);
    PluginBuilder& sync_command(std::string name, SyncPluginCommand command);
    PluginBuilder& js_init_script(std::string script);
    PluginBuilder& setup(PluginSetup hook);
    PluginBuilder& on_webview_created(WebviewCreated hook);
    PluginBuilder& on_ready(PluginReady hook);

    // Validates the plugin: its name, its command names, no command given twice.
    [[nodiscard]] std::expected<Plugin, ShellError> build();

private:
    friend PluginBuilder detail::core_builder(std::string name);
    Plugin m_plugin;
    std::vector<std::string> m_errors;
    bool m_core = false;
};

// Whether `name` may name a plugin (see the file comment).
bool valid_plugin_name(std::string_view name);

} // namespace webshell
