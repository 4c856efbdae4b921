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

#include "webshell/desktop/window.hpp"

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

enum class WindowEventKind : std::uint8_t { close_requested, destroyed, focused, unfocused, resized, moved, theme_changed };

struct WindowEvent {
    WindowEventKind kind;
    Theme theme = Theme::light;  // theme_changed: the desktop's scheme now
};

class AppHandle;
class Webview;
class WebviewBuilder;

// A window created by the shell, named by its label. A copy refers to the same window;
// after the window is destroyed the operations do nothing and `alive()` is false.
class Window {
public:
    const std::string& label() const;
    bool alive() const;
    GtkWidget* gtk_window() const;  // nullptr once destroyed
    // The window in the desktop window layer (requests, geometry, theme); null once
    // destroyed.
    std::shared_ptr<window::Window> desktop() const;
    void close();                   // as if the user closed it
    AppHandle app() const;
    // Adds a child webview to the window's fixed layer, above the window's own webview,
    // at the logical position and size, and shows it. Fails when the window is gone or a
    // webview of that label exists.
    [[nodiscard]] std::expected<Webview, ShellError> add_child(WebviewBuilder builder, Position position, Size size) const;

private:
    friend struct detail::AppState;
    explicit Window(std::shared_ptr<detail::WindowState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::WindowState> m_state;
};

// The webview of a window (same label), or a child webview of a window (a label of its
// own). The operations that return a ShellError fail with "the webview is gone" once it
// is closed or destroyed.
class Webview {
public:
    const std::string& label() const;
    // The label of the window that holds it.
    const std::string& window_label() const;
    // Whether it is a child webview (added with Window::add_child).
    bool is_child() const;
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

    // Child webviews only (the window's own webview follows its window): position in the
    // window's content area and size, in logical pixels; shown or hidden; keyboard focus;
    // closing (the webview is destroyed and its label is free again).
    [[nodiscard]] std::expected<void, ShellError> set_position(Position position) const;
    [[nodiscard]] std::expected<void, ShellError> set_size(Size size) const;
    [[nodiscard]] std::expected<void, ShellError> show() const;
    [[nodiscard]] std::expected<void, ShellError> hide() const;
    [[nodiscard]] std::expected<void, ShellError> focus() const;
    [[nodiscard]] std::expected<void, ShellError> close() const;
    // Loads another address, or the current page again.
    [[nodiscard]] std::expected<void, ShellError> navigate(const std::string& url) const;
    [[nodiscard]] std::expected<void, ShellError> reload() const;
    // Runs `fn` with the native webview on the main thread (at once when called there),
    // unless the webview is gone by then. Safe from any thread.
    void with_webview(std::function<void(WebKitWebView*)> fn) const;

private:
    friend struct detail::AppState;
    explicit Webview(std::shared_ptr<detail::WindowState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::WindowState> m_state;
};

// A main-frame page load of a child webview.
enum class PageLoadEvent : std::uint8_t { started, finished };

// What a child webview is made of: its label, the first address it loads, scripts run at
// the start of every document of its main frame, and its three handlers. Nothing else:
// the shell's plugins give it no scripts and no hooks, and it shares the application's
// web context (no data directory, user agent or proxy of its own). Handlers run on the
// main thread.
class WebviewBuilder {
public:
    // Asked about each navigation of the main frame: true lets it happen. Loads of
    // subframes are never asked about (see Window::add_child's source for how the two
    // are told apart).
    using NavigationHandler = std::function<bool(const std::string& url)>;
    // A main-frame load started or finished, with the webview's address at that moment.
    // A load counts as started once the navigation handler can no longer refuse it; one
    // refused (or failed) before that is reported neither as started nor as finished.
    using PageLoadHandler = std::function<void(PageLoadEvent event, const std::string& url)>;
    // The page asked for a new window (a target=_blank link, window.open); the webview
    // never gets one, whatever the handler does.
    using NewWindowHandler = std::function<void(const std::string& url)>;

    WebviewBuilder(std::string label, std::string url) : m_label(std::move(label)), m_url(std::move(url)) {}
    WebviewBuilder& initialization_script(std::string source) {
        m_scripts.push_back(std::move(source));
        return *this;
    }
    WebviewBuilder& on_navigation(NavigationHandler handler) {
        m_on_navigation = std::move(handler);
        return *this;
    }
    WebviewBuilder& on_page_load(PageLoadHandler handler) {
        m_on_page_load = std::move(handler);
        return *this;
    }
    WebviewBuilder& on_new_window(NewWindowHandler handler) {
        m_on_new_window = std::move(handler);
        return *this;
    }
    // Addresses the main frame never loads, each a URL filter of the engine's content
    // rules (a regular expression in their reduced syntax, matched against the whole
    // address): a navigation of the main frame to one of them (a link, a form with its
    // body, a script's location change, a redirect) is stopped before its request goes
    // out and the page stays where it is. Subframes are not held to them. The webview's
    // first load waits until the engine has compiled the rules (once per application).
    WebviewBuilder& refuse_main_frame(std::vector<std::string> url_filters) {
        m_refused_main_frame = std::move(url_filters);
        return *this;
    }

    const std::string& label() const { return m_label; }
    const std::string& url() const { return m_url; }
    const std::vector<std::string>& scripts() const { return m_scripts; }
    const NavigationHandler& navigation_handler() const { return m_on_navigation; }
    const PageLoadHandler& page_load_handler() const { return m_on_page_load; }
    const NewWindowHandler& new_window_handler() const { return m_on_new_window; }
    const std::vector<std::string>& refused_main_frame() const { return m_refused_main_frame; }

private:
    std::string m_label;
    std::string m_url;
    std::vector<std::string> m_scripts;
    NavigationHandler m_on_navigation;
    PageLoadHandler m_on_page_load;
    NewWindowHandler m_on_new_window;
    std::vector<std::string> m_refused_main_frame;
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
// Every event of the window layer (keys, modifiers, pointer, input-method text...), for
// native listeners only; the label is empty for application-wide events.
using DesktopEventHandler = std::function<void(const std::string& label, const window::WindowEvent&)>;
// Raw key device events of the whole display (X11). They carry every keystroke: native
// listeners only, never logged, never handed to a page, a plugin or a machine.
using DeviceEventHandler = std::function<void(const window::DeviceEvent&)>;
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

// Cheap to copy; every copy reaches the same application.
class AppHandle {
public:
    const Context& context() const;
    const AppConfig& config() const;
    // Runs `fn` on the main thread, after what was posted before it. Safe from any thread.
    void post_to_main(std::function<void()> fn) const;
    std::optional<Window> window(std::string_view label) const;
    // A window's own webview or a child webview, by label.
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

    // A handle that does not keep the application alive (for what the application's own
    // managed states hold).
    class Weak {
    public:
        std::optional<AppHandle> lock() const {
            if (auto state = m_state.lock()) return AppHandle(std::move(state));
            return std::nullopt;
        }

    private:
        friend class AppHandle;
        explicit Weak(std::weak_ptr<detail::AppState> state) : m_state(std::move(state)) {}
        std::weak_ptr<detail::AppState> m_state;
    };
    Weak weak() const { return Weak(m_state); }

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
    Builder& on_desktop_event(DesktopEventHandler handler);
    Builder& on_device_event(DeviceEventHandler handler);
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
