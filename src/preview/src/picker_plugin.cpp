// The "preview-pick" plugin.
#include "preview/picker_plugin.hpp"

namespace preview {

std::expected<webshell::Plugin, webshell::ShellError> picker_plugin() {
    return webshell::PluginBuilder(std::string(picker_plugin_name))
        .sync_command("picked",
                      [](const webshell::AppHandle&, const webshell::Invoke&) -> std::expected<nlohmann::json, std::string> {
                          return std::unexpected(std::string(picker_unavailable));
                      })
        .build();
}

} // namespace preview
