// The "preview-pick" plugin as the shell builds it: its one command "picked" hands the
// report to `picked` (picker_plugin.cpp). A file of its own because a plugin reaches the
// application handle, so what uses only the report's readers and steps does not link the
// shell's webview code.
#include "preview/picker_plugin.hpp"

#include "core/runtime.hpp"

namespace preview {

std::expected<webshell::Plugin, webshell::ShellError> picker_plugin() {
    auto built = webshell::PluginBuilder(std::string(picker_plugin_name))
        .command("picked",
                 [](const webshell::AppHandle& app, webshell::Invoke&& invoke) {
                     const auto* body = std::get_if<nlohmann::json>(&invoke.body);
                     std::optional<Pick> pick;
                     if (body && body->is_object()) {
                         if (auto it = body->find("pick"); it != body->end() && !it->is_null()) {
                             auto read = core::json::read<Pick>(*it);
                             if (!read) {
                                 invoke.responder.reject(read.error().message);
                                 return;
                             }
                             pick = std::move(*read);
                         }
                     }
                     auto state = app.state<PreviewState>();
                     if (!state) {
                         invoke.responder.resolve(nullptr);
                         return;
                     }
                     auto task = [](std::shared_ptr<PreviewState> state, std::string caller, std::optional<Pick> pick,
                                    webshell::Responder responder) -> asio::awaitable<void> {
                         co_await picked(std::move(state), std::move(caller), std::move(pick));
                         responder.resolve(nullptr);
                     };
                     core::runtime::spawn(task(std::move(state), invoke.caller.webview_label, std::move(pick),
                                               std::move(invoke.responder)));
                 })
        .build();
    // Start-up ends with this text, as for the program's other plugins.
    if (!built) return std::unexpected(webshell::ShellError{"valid plugin"});
    return built;
}

} // namespace preview
