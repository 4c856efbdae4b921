// Internal state shared by the application, its handles, windows and webviews.
#pragma once

#include "webshell/app.hpp"

#include <webkit2/webkit2.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace webshell::detail {

struct WindowState {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::weak_ptr<AppState> app;
    std::uint64_t generation = 0;
    bool alive = true;
    int last_x = 0, last_y = 0, last_width = 0, last_height = 0;
};

struct AppState : std::enable_shared_from_this<AppState> {
    Context context;
    SetupHook setup;
    std::vector<WindowEventHandler> window_handlers;
    RunEventHandler run_handler;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
    bool exiting = false;
    bool built = false;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    Window window_of(std::shared_ptr<WindowState> w) { return Window(std::move(w)); }
    Webview webview_of(std::shared_ptr<WindowState> w) { return Webview(std::move(w)); }

    std::expected<void, ShellError> init_web_context();
    std::expected<std::shared_ptr<WindowState>, ShellError> create_window(const WindowSettings& settings);
    void on_ready();
    void dispatch_window_event(const std::shared_ptr<WindowState>& w, WindowEvent event);
    void run_event(const RunEvent& event);
    [[noreturn]] void exit_now(int code);
    void request_exit(int code);
};

// The thread that initialised GTK.
std::thread::id& main_thread_id();

} // namespace webshell::detail
