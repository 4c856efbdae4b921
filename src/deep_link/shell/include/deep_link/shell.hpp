// Deep links on the webview shell: the "deep-link" shell plugin (the deep-link service,
// managed so that reception finds it, re-raising handed-over links as the shell event
// "deep-link://new-url"), and the setup step's `deep_link::start` over the application.
#pragma once

#include "deep_link/reception.hpp"

#include <webshell/app.hpp>
#include <webshell/plugin.hpp>

#include <memory>

namespace deep_link {

inline constexpr std::string_view k_shell_plugin_name = "deep-link";

// The "deep-link" plugin around `service` (its schemes come from the configuration).
[[nodiscard]] std::expected<webshell::Plugin, webshell::ShellError> shell_plugin(std::shared_ptr<LinkService> service);

// Reception's view of the application: managed states, shell events and the managed
// LinkService's launch links.
class ShellApplication final : public Application {
public:
    explicit ShellApplication(webshell::AppHandle app) : m_app(std::move(app)) {}
    std::shared_ptr<DeepLinks> manage(std::shared_ptr<DeepLinks> links) override;
    std::shared_ptr<DeepLinks> deep_links() override;
    void listen(std::string_view event, std::function<void(std::string_view payload)> handler) override;
    std::expected<std::vector<url::Url>, std::string> launch_links() override;
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override;

private:
    webshell::AppHandle m_app;
};

// `deep_link::start` for the setup step.
void start(const webshell::AppHandle& app);

} // namespace deep_link
