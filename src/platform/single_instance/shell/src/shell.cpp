// The "single-instance" shell plugin: the running instance's handler over the shell's
// application handle, with the window requests made through GTK on the main thread.
#include "platform/single_instance/shell.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <mutex>
#include <optional>

namespace platform::single_instance {
namespace {

// The application handle, known once the shell has been built; a hand-over that comes
// earlier still reaches the deep-link service, only the window requests have no target.
class AppSlot {
public:
    void set(const webshell::AppHandle& app) {
        std::lock_guard lock(m_mutex);
        m_app = app;
    }
    std::optional<webshell::AppHandle> get() const {
        std::lock_guard lock(m_mutex);
        return m_app;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<webshell::AppHandle> m_app;
};

class ShellMainWindow final : public MainWindow {
public:
    explicit ShellMainWindow(std::shared_ptr<AppSlot> slot) : m_slot(std::move(slot)) {}
    bool exists(std::string_view label) override {
        auto app = m_slot->get();
        return app && app->webview(label) && gtk(label);
    }
    void unminimize(std::string_view label) override {
        if (auto* w = gtk(label)) gtk_window_deiconify(GTK_WINDOW(w));
    }
    void show(std::string_view label) override {
        if (auto* w = gtk(label)) gtk_widget_show(w);
    }
    void set_focus(std::string_view label) override {
        if (auto* w = gtk(label)) gtk_window_present(GTK_WINDOW(w));
    }

private:
    GtkWidget* gtk(std::string_view label) const {
        auto app = m_slot->get();
        if (!app) return nullptr;
        auto window = app->window(label);
        return window && window->alive() ? window->gtk_window() : nullptr;
    }
    std::shared_ptr<AppSlot> m_slot;
};

} // namespace

std::expected<void, webshell::ShellError> single_instance(webshell::Builder& builder, ShellOptions options) {
    auto slot = std::make_shared<AppSlot>();
    auto window = std::make_shared<ShellMainWindow>(slot);
    auto links = options.links;
    auto handler = second_instance_handler(
        [links](const std::vector<std::string>& argv) {
            if (links) links->hand_over(argv);
        },
        [slot](std::function<void()> fn) {
            if (auto app = slot->get()) app->post_to_main(std::move(fn));
        },
        *window);

    Options guard;
    guard.identifier = options.identifier;
    guard.argv = options.argv;
    std::error_code ec;
    guard.cwd = std::filesystem::current_path(ec).string();
    // The window object must live as long as the handler that refers to it.
    guard.handler = [handler, window](std::vector<std::string> argv, std::string cwd) {
        handler(std::move(argv), std::move(cwd));
    };
    // Nothing of the shell exists yet, so there is nothing to clean up before exit(0).
    guard.exit_second_instance = [] {};
    std::shared_ptr<Service> service = single_instance(std::move(guard));
    if (!service) return {};

    auto plugin = webshell::PluginBuilder(std::string(k_plugin_name))
                      .setup([slot, service](webshell::AppHandle& app, const nlohmann::json&)
                                 -> std::expected<void, std::string> {
                          slot->set(app);
                          (void)app.manage(std::make_shared<SingleInstanceGuard>(service));
                          return {};
                      })
                      .build();
    if (!plugin) return std::unexpected(plugin.error());
    builder.plugin(std::move(*plugin));
    return {};
}

} // namespace platform::single_instance
