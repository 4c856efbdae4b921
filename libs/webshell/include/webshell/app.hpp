// The webview application shell: a builder that collects the program's handlers, the
// application it builds (GTK loop, one shared web context, the configured windows and
// their webviews), and the handle through which the rest of the program reaches it.
//
// Threads: every GTK and WebKit call happens on the main thread. AppHandle::post_to_main
// is the one way other threads hand work to it; everything else on AppHandle, Window and
// Webview must be called on the main thread unless its comment says otherwise.
#pragma once

#include "webshell/assets.hpp"
#include "webshell/config.hpp"
#include "webshell/ipc.hpp"

#include "core/state_registry.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace webshell {

namespace detail {
struct AppState;
struct WindowState;
} // namespace detail

class Plugin;

// The version of this shell layer (plugin:app|shell_version).
inline constexpr std::string_view shell_version = "1.0.0";

// A failure of the shell while building or running the application.
struct ShellError {
    std::string message;
    const std::string& text() const { return message; }
};

// The record the shell is built from (the program's generated context, less what only
// the program reads).
struct Context {
    AppConfig config;
    AssetProvider assets;
    PackageInfo package_info;
    Icon default_window_icon;
};

enum class WindowEventKind : std::uint8_t { close_requested, destroyed, focused, unfocused, resized, moved };

struct WindowEvent {
    WindowEventKind kind;
};

class AppHandle;

// A window created by the shell, named by its label. A copy refers to the same window;
// after the window is destroyed the operations do nothing and `alive()` is false.
class Window {
public:
    const std::string& label() const;
    bool alive() const;
    GtkWidget* gtk_window() const;  // nullptr once destroyed
    void close();                   // as if the user closed it
    AppHandle app() const;

private:
    friend struct detail::AppState;
    explicit Window(std::shared_ptr<detail::WindowState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::WindowState> m_state;
};

// The webview of a window (same label).
class Webview {
public:
    const std::string& label() const;
    const std::string& window_label() const;
    bool alive() const;
    WebKitWebView* web_view() const;  // nullptr once destroyed
    // The URL the webview shows now.
    std::string url() const;
    // Whether a page load is under way.
    bool is_loading() const;
    // Counts loads of new documents; replies meant for an older page compare it.
    std::uint64_t page_generation() const;
    // Runs a script in the page's main world, result ignored.
    void eval(std::string_view script) const;
    // Runs an async function body in the page and hands back its result as JSON text
    // (or the exception's message as the error).
    void eval_with_result(std::string_view function_body,
                          std::function<void(std::expected<std::string, std::string>)> done) const;

private:
    friend struct detail::AppState;
    explicit Webview(std::shared_ptr<detail::WindowState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::WindowState> m_state;
};

struct RunEvent {
    enum class Kind : std::uint8_t { ready, exit_requested, exit, window_event };
    Kind kind = Kind::ready;
    int exit_code = 0;                  // exit_requested, exit
    std::string label;                  // window_event
    WindowEvent window_event{WindowEventKind::focused};
};

using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;

// A request of an asynchronous custom URI scheme.
struct SchemeRequest {
    std::string webview_label;
    std::string method;
    std::string uri;
    std::vector<InvokeHeader> headers;
    Bytes body;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::vector<InvokeHeader> headers;
    Bytes body;
};

// Answers one scheme request, once, from any thread (the answer is delivered on the main
// thread; dropped when the webview is gone).
class SchemeResponder {
public:
    struct State;
    explicit SchemeResponder(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void respond(SchemeResponse response) const;

private:
    std::shared_ptr<State> m_state;
};

// Must return at once; the answer comes later through the responder.
using AsyncSchemeHandler = std::function<void(const AppHandle&, SchemeRequest, SchemeResponder)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

// Cheap to copy; every copy reaches the same application.
class AppHandle {
public:
    const Context& context() const;
    const AppConfig& config() const;
    // Runs `fn` on the main thread, after what was posted before it. Safe from any thread.
    void post_to_main(std::function<void()> fn) const;
    std::optional<Window> window(std::string_view label) const;
    std::optional<Webview> webview(std::string_view label) const;
    std::vector<Webview> webviews() const;
    // Asks the application to exit with `code`: the run events exit-requested and exit
    // follow, then the process ends without running destructors. Safe from any thread.
    void exit(int code) const;
    // Whether the calling thread is the main thread.
    static bool on_main_thread();

    // Managed states: one shared instance per type. Safe from any thread.
    core::StateRegistry& states() const;
    // The same registry as a shared pointer that keeps the application alive.
    std::shared_ptr<core::StateRegistry> shared_states() const;
    template <class T>
    [[nodiscard]] bool manage(std::shared_ptr<T> state) const {
        return states().manage(std::move(state));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return states().try_get<T>();
    }

    // Events, from any thread: delivered on the main thread to native listeners and to
    // the pages' listeners, in the order emitted. The pages get the payload's keys in the
    // order the caller built them. Fails for an invalid event name.
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) const;
    // Only to listeners in the window/webview `label` and those that listen for that
    // target.
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             const nlohmann::ordered_json& payload) const;
    // A native listener; returns its id. Called on the main thread.
    std::uint32_t listen(std::string event, EventListener listener) const;
    void unlisten(std::uint32_t id) const;

    // A sender towards channel `id` of the page now shown in webview `label`; it drops
    // its messages once that page is gone. Main thread.
    std::optional<ChannelSender> channel(std::string_view webview_label, std::uint32_t id) const;

private:
    friend struct detail::AppState;
    friend class App;
    friend class Builder;
    friend class Window;
    explicit AppHandle(std::shared_ptr<detail::AppState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::AppState> m_state;
};

class App {
public:
    AppHandle handle() const;
    // Gives the main thread to the window loop. When the loop is ready the configured
    // windows are created, then the setup hook runs, then `on_event` sees "ready".
    // Never returns: the process ends from inside the loop.
    [[noreturn]] void run(RunEventHandler on_event);
    // For programs that drive the main loop themselves (benchmarks): creates the windows,
    // runs the hooks and reports "ready" now, without entering the loop.
    void start(RunEventHandler on_event);

private:
    friend class Builder;
    explicit App(std::shared_ptr<detail::AppState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::AppState> m_state;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // The program's setup step, run once when the loop is ready and the windows exist.
    Builder& setup(SetupHook hook);
    // Called for every event of every window, in the order installed.
    Builder& on_window_event(WindowEventHandler handler);
    // Adds a plugin; plugins are set up in the order added.
    Builder& plugin(Plugin plugin);
    // The access check every call passes first (none: every call is refused).
    Builder& access_check(std::shared_ptr<const AccessCheck> check);
    // The program's handler of application commands.
    Builder& invoke_handler(InvokeHandler handler);
    // A custom URI scheme answered asynchronously.
    Builder& register_asynchronous_uri_scheme_protocol(std::string scheme, AsyncSchemeHandler handler);
    // The application's managed states, to register before the application is built: the
    // plugins' set-up hooks, the setup step and every command then find them.
    core::StateRegistry& states();

    // Initialises GTK and the shared web context, registers the asset, IPC and custom
    // schemes, creates the core areas and runs the plugins' set-up hooks in order.
    std::expected<App, ShellError> build(Context context);

private:
    std::shared_ptr<detail::AppState> m_state;
};

} // namespace webshell
