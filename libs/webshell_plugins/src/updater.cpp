// The "updater" plugin: settings, managed state and the refusals of its commands.
#include "webshell_plugins/updater.hpp"

#include <memory>

namespace webshell::plugins::updater {

// Reads the updater's settings into managed state while turning down the commands it registers.
// Setup parses the JSON, fails on a malformed value and otherwise stores an `Updater`; the
// commands do not consult it and reject with one text that names them. Null settings, like missing
// keys, leave the defaults.
std::expected<Settings, std::string> read_settings(const nlohmann::json& settings) {
    Settings out;
    if (settings.is_null()) return out;
    if (!settings.is_object()) return std::unexpected(std::string("updater settings: expected an object"));
    if (auto it = settings.find("endpoints"); it != settings.end()) {
        if (!it->is_array()) return std::unexpected(std::string("updater settings: `endpoints` must be a list"));
        for (const auto& endpoint : *it) {
            if (!endpoint.is_string() || !endpoint.get_ref<const std::string&>().starts_with("https://"))
                return std::unexpected(std::string("updater settings: every endpoint must be an https URL"));
            // One bad endpoint fails the whole read, so a partly filled list is not returned.
            out.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    if (auto it = settings.find("pubkey"); it != settings.end()) {
        if (!it->is_string()) return std::unexpected(std::string("updater settings: `pubkey` must be text"));
        out.pubkey = it->get<std::string>();
    }
    return out;
}

std::string unavailable_text(std::string_view command) {
    return "updates of the program itself are not available in this build (updater `" + std::string(command) + "`)";
}

std::expected<Plugin, ShellError> plugin() {
    PluginBuilder builder{std::string(plugin_name)};
    builder.setup([](AppHandle& app, const nlohmann::json& settings) -> std::expected<void, std::string> {
        auto read = read_settings(settings);
        if (!read) return std::unexpected(read.error());
        (void)app.manage(std::make_shared<Updater>(Updater{std::move(*read)}));
        return {};
    });
    for (std::string_view name : command_names) {
        // The lambda keeps a view, not a copy, so the text behind `command_names` must live as
        // long as the plugin.
        builder.sync_command(std::string(name),
                             [name](const AppHandle&, const Invoke&) -> std::expected<nlohmann::json, std::string> {
                                 return std::unexpected(unavailable_text(name));
                             });
    }
    return builder.build();
}

} // namespace webshell::plugins::updater
