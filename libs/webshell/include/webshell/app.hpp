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

private:
    friend struct detail::AppState;
    friend class App;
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

    // Initialises GTK and the shared web context and registers the asset scheme.
    std::expected<App, ShellError> build(Context context);

private:
    std::shared_ptr<detail::AppState> m_state;
};

} // namespace webshell
