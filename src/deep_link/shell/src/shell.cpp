// The "deep-link" shell plugin and reception over the webview shell's application handle.
#include "deep_link/shell.hpp"

namespace deep_link {

// The lambdas hold `service` by shared pointer, so it outlives this call and is still there when
// the shell runs the setup hook.
std::expected<webshell::Plugin, webshell::ShellError> shell_plugin(std::shared_ptr<LinkService> service) {
    return webshell::PluginBuilder(std::string(k_shell_plugin_name))
        .setup([service](webshell::AppHandle& app, const nlohmann::json&) -> std::expected<void, std::string> {
            (void)app.manage(service);
            // A handed-over link becomes the shell event that reception listens to.
            service->listen([app](std::string_view payload) {
                // With exceptions turned off, malformed text gives a discarded value, and the
                // event is then not raised.
                auto value = nlohmann::json::parse(payload, nullptr, false);
                if (!value.is_discarded()) (void)app.emit(k_new_url_event, value);
            });
            return {};
        })
        .build();
}

std::shared_ptr<DeepLinks> ShellApplication::manage(std::shared_ptr<DeepLinks> links) {
    (void)m_app.manage(std::move(links));
    // Reads the state back instead of returning the argument, because an instance managed earlier
    // stays in place and callers must share that one.
    return m_app.state<DeepLinks>();
}

std::shared_ptr<DeepLinks> ShellApplication::deep_links() { return m_app.state<DeepLinks>(); }

void ShellApplication::listen(std::string_view event, std::function<void(std::string_view payload)> handler) {
    // Handlers expect text: a string payload is passed without its JSON quotes, anything else is
    // serialised, so an array of URLs arrives as JSON array text.
    m_app.listen(std::string(event), [handler = std::move(handler)](const webshell::Event& e) {
        // The text is a temporary that lives until the handler returns; a handler that needs it
        // longer must copy it.
        handler(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
    });
}

std::expected<std::vector<url::Url>, std::string> ShellApplication::launch_links() {
    auto service = m_app.state<LinkService>();
    // A missing service is an error, which keeps it distinct from a launch without links.
    if (!service) return std::unexpected(std::string("the deep-link plugin is not set up"));
    return service->current();
}

std::expected<void, std::string> ShellApplication::emit(std::string_view event, const nlohmann::json& payload) {
    return m_app.emit(event, payload);
}

void start(const webshell::AppHandle& app) {
    // Reception lives for the process: the listener keeps this adapter.
    static ShellApplication* application = new ShellApplication(app);
    // The argument is a ShellApplication, so this picks the start(Application&) overload and does
    // not recurse.
    start(*application);
}

} // namespace deep_link
