// Internal state shared by the application, its handles, windows and webviews.
#pragma once

#include "webshell/app.hpp"
#include "webshell/plugin.hpp"

#include <webkit2/webkit2.h>
#include <gtk/gtk.h>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webshell {

// Per-webview channel bookkeeping: message indexes per channel, the messages that wait
// for the page to fetch them, and what the page has not taken yet of the channels whose
// senders wait for room. Reset when the webview loads a new document.
struct ChannelSender::State {
    // A channel whose sender asked for room (ChannelSender::when_room): each message sent
    // on it since is held, charged its size and k_channel_message_charge, until the page
    // has taken it: a queued message when the page fetches it, a message evaluated into
    // the page when the page fetches a later one of the channel (the page runs the
    // shell's scripts in order). So that a run of small messages is confirmed too, every
    // k_channel_inline_run-th message in a row that would go inline is queued instead.
    struct Flow {
        struct Held {
            std::size_t charge = 0;
            bool queued = false;
        };
        std::size_t limit = 0;  // senders wait while the channel holds this much or more
        std::size_t held = 0;
        std::map<std::uint64_t, Held> messages;  // by index
        std::size_t inline_run = 0;              // messages sent inline since the last queued one
        std::vector<std::function<void()>> waiters;
    };

    std::weak_ptr<detail::AppState> app;
    std::weak_ptr<detail::WindowState> window;
    std::mutex mutex;
    std::uint64_t generation = 0;  // of the page the channels belong to
    bool closed = false;           // the webview is gone
    std::map<std::uint32_t, std::uint64_t> next_index;
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::variant<std::string, Bytes>> pending;
    std::map<std::uint32_t, Flow> flows;
};

namespace detail {

// Forgets every channel of the page (indexes, queued messages, held charges) when the
// webview loads a new document (`generation` then names it) or is gone (none); the
// senders waiting for room are woken, to find their page gone.
void reset_channels(ChannelSender::State& channels, std::optional<std::uint64_t> generation);

// A window with its own webview, or a child webview (then `window` stays null, `parent`
// names the window that holds it and `handlers` are the builder's).
struct WindowState {
    std::string label;
    WindowSettings settings;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The window's layer of child webviews, above its own webview (windows only).
    GtkWidget* fixed = nullptr;
    // Child webviews: the label of their window, and what they were built with.
    std::optional<std::string> parent;
    std::optional<WebviewBuilder> handlers;
    // A child's main-frame load that began but is not reported yet (it may still be
    // refused when its response arrives), and one reported as started.
    bool load_start_pending = false;
    bool load_reported = false;
    std::weak_ptr<AppState> app;
    std::atomic<std::uint64_t> generation{0};
    bool alive = true;
    int last_x = 0, last_y = 0, last_width = 0, last_height = 0;
    // The window in the desktop window layer (windows only).
    std::shared_ptr<window::Window> desktop;
    std::shared_ptr<ChannelSender::State> channels = std::make_shared<ChannelSender::State>();
};

struct PageListener {
    std::uint32_t id;
    std::string event;
    std::string webview_label;          // where the listener lives
    std::optional<std::string> target;  // the label it listens for, none: any
    ChannelSender sender;
};

struct NativeListener {
    std::uint32_t id;
    std::string event;
    EventListener fn;
};

// Images and other objects the page holds by resource id.
struct Resources {
    std::mutex mutex;
    std::uint32_t next = 1;
    std::map<std::uint32_t, std::shared_ptr<void>> items;
    std::map<std::uint32_t, std::string> kinds;
};

struct Image {
    Bytes rgba;
    std::uint32_t width = 0, height = 0;
};

struct AppState : std::enable_shared_from_this<AppState> {
    Context context;
    SetupHook setup;
    std::vector<WindowEventHandler> window_handlers;
    std::vector<DesktopEventHandler> desktop_handlers;
    std::vector<DeviceEventHandler> device_handlers;
    // The GtkApplication every window belongs to, and the window layer's loop.
    GtkApplication* gtk_app = nullptr;
    std::shared_ptr<window::EventLoop> desktop_loop;
    std::map<window::WindowId, std::weak_ptr<WindowState>> windows_by_id;
    RunEventHandler run_handler;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
    // Child webviews by label (labels are unique across windows and children).
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> children;
    // The compiled content rules of child webviews, by their JSON text: compiled once, and
    // the children waiting for a compile that has not ended yet.
    struct ContentRules {
        std::shared_ptr<WebKitUserContentFilter> filter;  // none until compiled, or when it failed
        bool done = false;
        std::vector<std::weak_ptr<WindowState>> waiting;
    };
    std::map<std::string, ContentRules, std::less<>> content_rules;
    bool exiting = false;
    bool built = false;

    std::vector<Plugin> plugins;                         // added by the program, in order
    std::map<std::string, Plugin, std::less<>> core;     // the shell's core areas
    std::shared_ptr<const AccessCheck> access;
    InvokeHandler invoke_handler;
    std::vector<std::pair<std::string, AsyncSchemeHandler>> schemes;
    std::vector<std::string> build_errors;

    core::StateRegistry states;
    std::vector<PageListener> page_listeners;
    std::vector<NativeListener> native_listeners;
    std::atomic<std::uint32_t> next_listener{1};
    Resources resources;
    std::map<std::string, std::vector<std::uint32_t>, std::less<>> app_listeners;  // plugin:app|register_listener

    AppHandle handle() { return AppHandle(shared_from_this()); }
    Window window_of(std::shared_ptr<WindowState> w) { return Window(std::move(w)); }
    Webview webview_of(std::shared_ptr<WindowState> w) { return Webview(std::move(w)); }

    std::expected<void, ShellError> init_web_context();
    // Registers the GtkApplication and builds the window layer's loop (main thread).
    std::expected<void, ShellError> init_desktop();
    void on_desktop_event(window::WindowId id, const window::WindowEvent& event);
    std::expected<std::shared_ptr<WindowState>, ShellError> create_window(const WindowSettings& settings);
    void on_ready();
    void dispatch_window_event(const std::shared_ptr<WindowState>& w, WindowEvent event);
    void run_event(const RunEvent& event);
    [[noreturn]] void exit_now(int code);
    void request_exit(int code);

    std::shared_ptr<WindowState> window_for_view(WebKitWebView* view) const;
    // A window's own webview or a child webview by label; null when there is none.
    std::shared_ptr<WindowState> webview_state(std::string_view label) const;
    std::expected<std::shared_ptr<WindowState>, ShellError> add_child(const std::shared_ptr<WindowState>& window,
                                                                      WebviewBuilder builder, Position position,
                                                                      Size size);
    // The IPC road of one call (main thread).
    void handle_invoke(Invoke&& invoke, const std::shared_ptr<WindowState>& caller);
    // Delivers an event on the main thread.
    void deliver_event(const std::optional<std::string>& target, const std::string& event,
                       const nlohmann::ordered_json& payload);
};

// The thread that initialised GTK.
std::thread::id& main_thread_id();

// Logs an exception that `contained` stopped, at error level with where it happened.
void log_contained(std::string_view where, std::string_view what) noexcept;

// Runs `f`, the body of a callback that GTK, GLib or WebKit calls. An exception it throws
// must not unwind through their C frames (that ends the program), so it stops here: it is
// logged and its text returned. Nothing when `f` finished normally.
template <class F>
std::optional<std::string> contained(std::string_view where, F&& f) noexcept {
    std::string what;
    try {
        f();
        return std::nullopt;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    log_contained(where, what);
    return what;
}

// Creates a webview in the shared web context with the window settings' webview options
// and `scripts` run at the start of every main-frame document.
WebKitWebView* create_webview(WebKitWebContext* web_context, const WindowSettings& s,
                              const std::vector<std::string>& scripts);
// What a signal handler of a window or webview gets: its state, held weakly, so that a
// handler that runs late finds nothing instead of a freed state.
struct SignalData {
    std::weak_ptr<WindowState> window;
};

inline std::shared_ptr<WindowState> lock(gpointer data) { return static_cast<SignalData*>(data)->window.lock(); }

inline void delete_signal_data(gpointer data, GClosure*) { delete static_cast<SignalData*>(data); }

template <class F>
void connect(gpointer instance, const char* signal, F callback, const std::shared_ptr<WindowState>& w) {
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), new SignalData{w}, delete_signal_data,
                          GConnectFlags(0));
}

// Reports a child webview's main-frame load as started, once, if it is pending.
void report_load_start(WindowState& w);

// Connects the signals every webview has (new documents, window.close()).
void connect_webview_signals(WebKitWebView* view, const std::shared_ptr<WindowState>& w);

// Registers the "ipc" scheme and the asynchronous custom schemes on the web context.
void register_ipc_scheme(AppState& app);
void register_custom_schemes(AppState& app);
// Creates the core areas (event, window, webview, app, path, image, resources, menu, tray).
void add_core_plugins(AppState& app);
// Routes GLib, GTK and WebKit log messages to the program's logger.
void route_glib_logs();

} // namespace detail
} // namespace webshell
