// The shell plugins in their order.
#include "startup/plugins.hpp"

#include "startup/opener_decision.hpp"

#include "deep_link/shell.hpp"
#include "perf_probe/perf_probe.hpp"
#include "platform/notification_plugin/shell.hpp"
#include "platform/single_instance/shell.hpp"
#include "preview/picker_plugin.hpp"
#include "push/kestrafin_push.hpp"
#include "visual_frames/visual_frames.hpp"
#include "webshell_plugins/process.hpp"
#include "webshell_plugins/updater.hpp"

namespace startup {

// Missing settings are not an error: without a "deep-link" entry, or without `desktop.schemes` in
// it, the service is built with an empty scheme list. Only a `schemes` value of the wrong shape
// fails.
std::expected<std::shared_ptr<deep_link::LinkService>, webshell::ShellError> link_service(
    const webshell::PluginSettings& settings, const std::vector<std::string>& argv) {
    std::vector<std::string> schemes;
    if (auto it = settings.find("deep-link"); it != settings.end()) {
        const nlohmann::json& value = it->second;
        const nlohmann::json* list = nullptr;
        // The order of the tests matters: on a const JSON value, operator[] requires the key to
        // exist, so each level is checked before it is indexed.
        if (value.is_object() && value.contains("desktop") && value["desktop"].is_object() &&
            value["desktop"].contains("schemes"))
            list = &value["desktop"]["schemes"];
        if (list) {
            // An empty list passes; a single text such as "schemes": "abc" or a null is refused.
            if (!list->is_array())
                return std::unexpected(webshell::ShellError{"deep-link settings: `desktop.schemes` must be a list"});
            for (const auto& scheme : *list) {
                if (!scheme.is_string())
                    return std::unexpected(webshell::ShellError{"deep-link settings: every scheme must be a text"});
                schemes.push_back(scheme.get<std::string>());
            }
        }
    }
    auto service = std::make_shared<deep_link::LinkService>(std::move(schemes));
    // The command line is set before the service is handed out, so callers receive it with the
    // launch arguments already in place.
    service->set_launch_args(argv);
    return service;
}

std::expected<webshell::Plugin, webshell::ShellError> push_plugin() {
    return webshell::PluginBuilder(std::string(push_plugin_name))
        .setup([](webshell::AppHandle& app, const nlohmann::json&) -> std::expected<void, std::string> {
            (void)app.manage(std::make_shared<push::KestrafinPush>());
            // The result of manage is dropped, so this hook reports success whatever manage
            // returns.
            return {};
        })
        .build();
}

std::expected<webshell::Plugin, webshell::ShellError> insets_plugin() {
    return webshell::PluginBuilder(std::string(insets_plugin_name))
        // Safe-area insets and the in-app browser belong to phones; nothing to set up here.
        .setup([](webshell::AppHandle&, const nlohmann::json&) -> std::expected<void, std::string> { return {}; })
        .build();
}

std::expected<std::vector<webshell::Plugin>, webshell::ShellError> own_plugins(const PluginInputs& inputs) {
    // Holds results rather than plugins, so the builders can be listed plainly and checked in one
    // loop. The order of the push_back calls is the order in which add_shell_plugins adds them.
    std::vector<std::expected<webshell::Plugin, webshell::ShellError>> built;
    built.push_back(webshell::plugins::updater::plugin());
    built.push_back(webshell::plugins::process::plugin());
    // A null authority does not fail here: opener_decision then refuses each URL when it is asked.
    // A null link service, by contrast, stops the assembly on the next line.
    built.push_back(webshell::plugins::opener::plugin({inputs.desktop, opener_decision(inputs.authority)}));
    if (!inputs.links) return std::unexpected(webshell::ShellError{"the deep-link plugin needs the deep-link service"});
    built.push_back(deep_link::shell_plugin(inputs.links));
    built.push_back(push_plugin());
    built.push_back(insets_plugin());
    built.push_back(preview::picker_plugin());
    built.push_back(perf_probe::plugin());
    built.push_back(visual_frames::plugin());
    std::vector<webshell::Plugin> out;
    for (auto& plugin : built) {
        // The first failure in list order is returned, and the plugins already moved to `out` are
        // discarded with it.
        if (!plugin) return std::unexpected(plugin.error());
        out.push_back(std::move(*plugin));
    }
    return out;
}

std::expected<void, webshell::ShellError> add_shell_plugins(webshell::Builder& builder, const PluginInputs& inputs) {
    // Comes first so that a second launch ends here, before the notification plugin or the
    // program's own plugins are built.
    if (auto guarded = platform::single_instance::single_instance(builder, {inputs.identifier, inputs.argv, inputs.links});
        !guarded)
        return std::unexpected(guarded.error());
    if (auto added = platform::notification_plugin::notification_plugin(builder, inputs.product_name); !added)
        return std::unexpected(added.error());
    // All nine are built and checked before the first is added, so a failure adds none of them.
    // The guard and the notification plugin have already been given the builder by then.
    auto plugins = own_plugins(inputs);
    if (!plugins) return std::unexpected(plugins.error());
    for (auto& plugin : *plugins) builder.plugin(std::move(plugin));
    return {};
}

} // namespace startup
