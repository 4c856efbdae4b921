// Plugin construction and validation.
#include "webshell/plugin.hpp"

#include <array>

namespace webshell {

namespace {

// Checks plugin names and assembles a Plugin through a chain of builder calls. The chained calls
// fill one m_plugin and return the builder; a bad command is noted in m_errors instead of breaking
// the chain. build() comes last: it checks the name, then reports the first noted error or moves
// the finished plugin out, which leaves the builder spent.
constexpr std::array<std::string_view, 10> reserved{"app",  "event", "image",   "menu",   "path",
                                                    "resources", "tray", "webview", "window", "__channel__"};

// A digit or `_` may come first, so `2_go` passes while `go-now` and the empty name fail.
bool valid_command_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

} // namespace

bool valid_plugin_name(std::string_view name) {
    if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    // Only an exact match is refused: `menu` fails, `menu-extra` passes.
    for (auto r : reserved)
        if (name == r) return false;
    return true;
}

PluginBuilder::PluginBuilder(std::string name) { m_plugin.m_name = std::move(name); }

namespace detail {
PluginBuilder core_builder(std::string name) {
    PluginBuilder b(std::move(name));
    // Makes build() skip the name check, so a core plugin may carry a reserved name; command
    // errors still count.
    b.m_core = true;
    return b;
}
} // namespace detail

PluginBuilder& PluginBuilder::command(std::string name, PluginCommand command) {
    if (!valid_command_name(name)) m_errors.push_back("invalid command name `" + name + "`");
    else if (!m_plugin.m_commands.emplace(name, std::move(command)).second)
        m_errors.push_back("command `" + name + "` is given twice");
    return *this;
}

PluginBuilder& PluginBuilder::sync_command(std::string name, SyncPluginCommand command) {
    // The wrapper answers the invoke before it returns, with either the value or the error.
    return this->command(std::move(name), [command = std::move(command)](const AppHandle& app, Invoke&& invoke) {
        auto result = command(app, invoke);
        if (result) invoke.responder.resolve(*result);
        else invoke.responder.reject(result.error());
    });
}

PluginBuilder& PluginBuilder::js_init_script(std::string script) {
    m_plugin.m_scripts.push_back(std::move(script));
    return *this;
}

PluginBuilder& PluginBuilder::setup(PluginSetup hook) {
    m_plugin.m_setup = std::move(hook);
    return *this;
}

PluginBuilder& PluginBuilder::on_webview_created(WebviewCreated hook) {
    m_plugin.m_webview_created = std::move(hook);
    return *this;
}

PluginBuilder& PluginBuilder::on_ready(PluginReady hook) {
    m_plugin.m_ready = std::move(hook);
    return *this;
}

std::expected<Plugin, ShellError> PluginBuilder::build() {
    const std::string& name = m_plugin.m_name;
    if (!m_core && !valid_plugin_name(name))
        return std::unexpected(ShellError{"invalid plugin name `" + name +
                                          "`: use lower-case letters, digits and `-`, not a core area's name"});
    if (!m_errors.empty()) return std::unexpected(ShellError{"plugin `" + name + "`: " + m_errors.front()});
    return std::move(m_plugin);
}

} // namespace webshell
