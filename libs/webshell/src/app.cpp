// The GTK side of the shell: initialisation, the shared web context with the asset
// scheme, window and webview creation from the window settings, the run loop and the
// exit path.
#include "app_state.hpp"

#include "webshell/asset_protocol.hpp"

#include "core/log.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

namespace webshell {

namespace detail {

// Holds a default-constructed id, equal to that of no running thread, until Builder::build stores
// the thread it runs on. Until then AppHandle::on_main_thread answers false everywhere.
std::thread::id& main_thread_id() {
    static std::thread::id id;
    return id;
}

// Building the strings or writing the log can throw as well. The inner catch drops such a second
// failure, because leaving a noexcept function by an exception would terminate the process.
void log_contained(std::string_view where, std::string_view what) noexcept {
    try {
        core::log::error("webshell", "an exception stopped at the main loop", {{"where", std::string(where)}, {"err", std::string(what)}});
    } catch (...) {
    }
}

namespace {

constexpr std::string_view log_target = "webshell";

// Answers with status 200 and a copy of the body: g_bytes_new duplicates the data, so `served` may
// go away while the engine is still reading the stream. The three objects unreferenced at the end
// are this function's own references; the engine holds its own for as long as it needs them.
void finish_asset_request(WebKitURISchemeRequest* request, const ServedAsset& served) {
    GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
    if (served.csp) soup_message_headers_append(headers, "Content-Security-Policy", served.csp->c_str());
    // Takes over the reference to `headers`, which is why they are not released with the other
    // objects below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Looks the address up among the context's assets and finishes the request either with the asset
// or with a not-found error. The policy is passed as a pointer, null when the configuration has
// none.
void serve_asset_request(WebKitURISchemeRequest* request, AppState* app) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto& security = app->context.config.app.security;
    const CspDirectives* csp = security.csp ? &*security.csp : nullptr;
    auto served = serve_asset(app->context.assets, csp, uri ? uri : "");
    if (!served) {
        core::log::error(log_target, "asset not found", {{"url", uri ? uri : ""}});
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_asset_request(request, *served);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    // contained() gives a value only when the body threw, so the normal path returns here. After
    // an exception the request is finished with an error, since the page's load would otherwise
    // wait for an answer, and nothing unwinds into the engine's C code.
    if (!contained("asset request", [&] { serve_asset_request(request, static_cast<AppState*>(data)); })) return;
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "asset request failed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// An external address is used as it stands. Any other value is a path below the asset origin, with
// the leading slash added when it is missing: "index.html" and "/index.html" give the same
// address, and an empty value gives the origin followed by "/".
std::string app_url(const WebviewUrl& url) {
    if (url.kind == WebviewUrl::Kind::external) return url.value;
    std::string path = url.value;
    if (!path.starts_with('/')) path.insert(0, "/");
    return std::string(asset_origin) + path;
}

// Maps the 0 to 255 channels to GDK's 0.0 to 1.0; a channel of 51 becomes 0.2.
GdkRGBA to_rgba(const Colour& c) {
    return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}




void on_destroy(GtkWidget*, gpointer data) {
    auto w = lock(data);
    // The flag is cleared before anything else happens, so a handler further down that asks for
    // alive() gets false, and a second destroy signal for the same state returns here.
    if (!w || !w->alive) return;
    w->alive = false;
    // Without a generation, unlike the call made for a page change: no later page will use these
    // channels.
    reset_channels(*w->channels, std::nullopt);
    // The widgets are being destroyed by GTK, so the pointers are cleared rather than
    // unreferenced. The Window and Webview methods test them for null before they call into GTK or
    // WebKit.
    w->window = nullptr;
    w->view = nullptr;
    w->fixed = nullptr;
    contained("window destroyed", [&] {
        if (auto app = w->app.lock()) {
            // The window leaves both maps before the event goes out, so a handler of `destroyed`
            // no longer finds the label and may create a new window under it. The local shared
            // pointer `w` keeps the state itself valid for the handlers.
            app->windows.erase(w->label);
            if (w->desktop) app->windows_by_id.erase(w->desktop->id());
            w->desktop.reset();
            app->dispatch_window_event(w, {WindowEventKind::destroyed});
        }
    });
}




// Does two separate jobs: for a webview with handlers it reports the start and end of loads, and
// for every webview it drops what belonged to the old document once a new one commits. Only the
// commit marks that change; a load that fails before it leaves the current page and its channels
// in place.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto w = lock(data);
    if (!w) return;
    if (w->handlers) {
        // A child's load counts as started once nothing can refuse it any more (its
        // response passed the navigation handler, or it committed); a load refused or
        // failed before that is reported neither as started nor as finished.
        if (event == WEBKIT_LOAD_STARTED) {
            w->load_start_pending = true;
            w->load_reported = false;
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            report_load_start(*w);
        } else if (event == WEBKIT_LOAD_FINISHED) {
            w->load_start_pending = false;
            // Reads and clears the flag in one step, so one reported start gives at most one
            // `finished`. A load refused early goes from started to finished with the flag still
            // false, and the handler hears nothing.
            if (std::exchange(w->load_reported, false) && w->handlers->page_load_handler()) {
                const char* uri = webkit_web_view_get_uri(view);
                contained("page load", [&] { w->handlers->page_load_handler()(PageLoadEvent::finished, uri ? uri : ""); });
            }
        }
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: the old page's channels, queued channel data and listeners are gone.
    std::uint64_t generation = ++w->generation;
    // The first commit makes the generation 1, so Webview::page_generation() returning 0 means
    // that no page has been committed yet. The script runner in test_hooks.cpp relies on this
    // before it runs a script.
    reset_channels(*w->channels, generation);
    if (auto app = w->app.lock())
        std::erase_if(app->page_listeners, [&](const PageListener& l) { return l.webview_label == w->label; });
}

// window.close() in the page closes the window like the user would; a child webview's
// page cannot close it.
void on_webview_close(WebKitWebView*, gpointer data) {
    if (auto w = lock(data))
        if (w->window) gtk_window_close(GTK_WINDOW(w->window));
}

} // namespace

// Declared outside the unnamed namespace so that other sources of the shell can connect the same
// two signals. The handlers get the state back through lock() and do nothing when it is gone.
void connect_webview_signals(WebKitWebView* view, const std::shared_ptr<WindowState>& w) {
    connect(view, "load-changed", on_load_changed, w);
    connect(view, "close", on_webview_close, w);
}

namespace {

namespace wl = webshell::window;

// The window layer's attributes for a configured window.
wl::WindowAttributes attributes_of(const WindowSettings& s, const Context& ctx) {
    wl::WindowAttributes a;
    a.inner_size = wl::SizeArg::of_logical(s.width, s.height);
    a.resizable = s.resizable;
    a.closable = s.closable;
    // One given minimum sets both: a minimum width of 400 alone becomes 400 by 0, where 0 does not
    // restrict the height. The maxima below are set one by one instead, because a 0 there would be
    // a real limit and not the absence of one.
    if (s.min_width || s.min_height)
        a.inner_size_constraints.min_width = wl::PixelUnit::of_logical(s.min_width.value_or(0)),
        a.inner_size_constraints.min_height = wl::PixelUnit::of_logical(s.min_height.value_or(0));
    if (s.max_width) a.inner_size_constraints.max_width = wl::PixelUnit::of_logical(*s.max_width);
    if (s.max_height) a.inner_size_constraints.max_height = wl::PixelUnit::of_logical(*s.max_height);
    // A position needs both coordinates; with only `x` given, or with `center` set, placement is
    // left to the window layer and to apply_shell_settings.
    if (!s.center && s.x && s.y) a.position = wl::PositionArg::of_logical(*s.x, *s.y);
    a.title = s.title;
    if (s.fullscreen) a.fullscreen = wl::Fullscreen{};
    a.maximized = s.maximized;
    // Shown once the webview is in place (below).
    a.visible = false;
    a.transparent = s.transparent;
    a.decorations = s.decorations;
    a.always_on_bottom = s.always_on_bottom;
    a.always_on_top = s.always_on_top;
    a.visible_on_all_workspaces = s.visible_on_all_workspaces;
    a.focused = s.focus;
    // An unusable icon costs only the icon: the failure is logged and the window is still created.
    if (!ctx.default_window_icon.rgba.empty()) {
        const auto& icon = ctx.default_window_icon;
        auto made = icon::PlatformIcon::from_rgba(std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end()),
                                                  icon.width, icon.height);
        if (made) a.window_icon = std::move(*made);
        else core::log::warn(log_target, "the default window icon is not usable", {{"err", made.error().message()}});
    }
    return a;
}

// What the shell applies itself, beside the layer's attributes.
void apply_shell_settings(GtkWindow* window, const WindowSettings& s,
                          const std::map<std::string, std::shared_ptr<WindowState>, std::less<>>& windows) {
    gtk_window_set_skip_taskbar_hint(window, s.skip_taskbar);
    gtk_window_set_accept_focus(window, s.focusable);
    if (s.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (s.parent) {
        // The parent is searched among the windows that exist at this moment, so it must be
        // created earlier, which for configured windows means listed earlier. An unknown or
        // already destroyed parent is ignored and the window stays independent.
        if (auto it = windows.find(*s.parent); it != windows.end() && it->second->window)
            gtk_window_set_transient_for(window, GTK_WINDOW(it->second->window));
    }
}

} // namespace

// Returns a new widget with a floating reference, which the container it is added to takes over.
// The caller must therefore place the view in a container or take the reference itself.
WebKitWebView* create_webview(WebKitWebContext* web_context, const WindowSettings& s,
                              const std::vector<std::string>& scripts) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Scripts are added in the order given, which create_window fills plugin by plugin, so a
    // script may build on those of plugins added earlier. The content manager keeps its own
    // reference to each one.
    for (const auto& source : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    const bool devtools_default = false;
#else
    const bool devtools_default = true;
#endif
    // An explicit setting wins; without one the developer tools are on in debug builds and off
    // when NDEBUG is defined.
    webkit_settings_set_enable_developer_extras(settings, s.devtools.value_or(devtools_default));
    webkit_settings_set_enable_javascript(settings, !s.javascript_disabled);
    if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

    // The web context and the content manager can only be given at construction, hence
    // g_object_new with properties instead of setters afterwards. The view holds its own
    // references, so the two local ones are released right after.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    // A configured colour takes precedence over `transparent`. The second branch is needed because
    // the view paints an opaque background by default, which would cover a transparent window.
    if (s.background_color) {
        GdkRGBA rgba = to_rgba(*s.background_color);
        webkit_web_view_set_background_color(view, &rgba);
    } else if (s.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    return view;
}

// Must run before any window is created, since create_window hands `web_context` to every view.
// Data and cache go to directories named after the configured identifier below the user's own, so
// a changed identifier starts with empty website data.
std::expected<void, ShellError> AppState::init_web_context() {
    const std::string& id = context.config.identifier;
    const std::string data_dir = (std::filesystem::path(g_get_user_data_dir()) / id).string();
    const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / id).string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                      "base-cache-directory", cache_dir.c_str(),
                                                                      nullptr);
    if (!data) return std::unexpected(ShellError{"failed to create the website data manager"});
    web_context = webkit_web_context_new_with_website_data_manager(data);
    // The context keeps its own reference to the data manager, so the local one is dropped before
    // the result is checked, on the success and failure paths alike.
    g_object_unref(data);
    if (!web_context) return std::unexpected(ShellError{"failed to create the web context"});

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    const std::string scheme(asset_scheme);
    register_ipc_scheme(*this);
    register_custom_schemes(*this);
    // Marks the asset scheme as secure, so that its pages count as a secure context, and as open
    // to cross-origin requests. Both apply to the scheme as a whole, not to single addresses.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The handler receives `this` as a plain pointer without a release function, so the AppState
    // must outlive the web context. App::run ensures it by keeping a shared pointer until the
    // process ends.
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_asset_request, this, nullptr);
    return {};
}

// Builds a window in a fixed order: state, native window, view, signals, registration, plugin
// hooks, load, display. A label in use is refused first, before anything is created. Main thread
// only, as with all GTK calls.
std::expected<std::shared_ptr<WindowState>, ShellError> AppState::create_window(const WindowSettings& s) {
    if (windows.contains(s.label))
        return std::unexpected(ShellError{fmt::format("a window with label `{}` already exists", s.label)});
    auto w = std::make_shared<WindowState>();
    w->label = s.label;
    w->settings = s;
    // Weak, because the application's map owns the window state; a strong pointer back would keep
    // both alive in a circle.
    w->app = weak_from_this();
    w->channels->app = weak_from_this();
    w->channels->window = w;

    if (!desktop_loop) return std::unexpected(ShellError{"the window layer is not built"});
    auto desktop = wl::Window::create(*desktop_loop, attributes_of(s, context));
    GtkWidget* window = GTK_WIDGET(desktop->gtk_window());
    // This window is not in `windows` yet, so a setting that names the window as its own parent
    // finds nothing.
    apply_shell_settings(GTK_WINDOW(window), s, windows);
    w->desktop = desktop;
    // Lets on_desktop_event get from the layer's numeric id to the state. The entry does not own
    // the state and is locked on use; on_destroy removes it.
    windows_by_id[desktop->id()] = w;
    std::vector<std::string> scripts;
    for (const auto& plugin : plugins)
        for (const auto& script : plugin.scripts()) scripts.push_back(script);
    WebKitWebView* view = create_webview(web_context, s, scripts);
    // The content is an overlay: the window's own webview below, a fixed layer for child
    // webviews above it. The layer passes input through wherever it has no child, so both
    // take input.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    GtkWidget* fixed = gtk_fixed_new();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), fixed);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), fixed, TRUE);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    w->window = window;
    w->view = view;
    w->fixed = fixed;

    // Close requests, focus, moves and resizes come from the window layer's handlers.
    connect(window, "destroy", on_destroy, w);
    connect_webview_signals(view, w);

    // Registered before the plugin hooks run, so a hook can already find the window by its label
    // through the AppHandle.
    windows.emplace(s.label, w);

    Webview webview = webview_of(w);
    for (const auto& plugin : plugins)
        if (plugin.on_webview_created()) plugin.on_webview_created()(webview);

    // Loading starts only after the hooks, so whatever a hook connects to the view is in place for
    // the first page too.
    webkit_web_view_load_uri(view, app_url(s.url).c_str());
    // Colour and theme are applied before the window is shown, so it does not appear with the
    // defaults first.
    if (s.background_color) desktop->set_background_color(*s.background_color);
    if (s.theme) desktop->set_theme(*s.theme);
    if (s.visible) gtk_widget_show_all(window);
    if (s.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
    return w;
}

std::expected<void, ShellError> AppState::init_desktop() {
    // One GtkApplication holds every window; non-unique, since the single-instance guard
    // is the program's own, and registered without running its loop (the shell keeps
    // gtk_main).
    const std::string& id = context.config.identifier;
    // GApplication accepts a null id, so an identifier that is not a valid application id does not
    // stop the program; the application is then registered without one.
    gtk_app = gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr, G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(gtk_app), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return std::unexpected(ShellError{"failed to register the application: " + message});
    }
    // The sinks are moved into the loop, which this object holds in `desktop_loop`. They keep only
    // a weak pointer, since a strong one would make the application own itself.
    std::weak_ptr<AppState> weak = weak_from_this();
    wl::EventSinks sinks;
    sinks.window_event = [weak](wl::WindowId id, wl::WindowEvent event) -> std::expected<void, std::string> {
        auto app = weak.lock();
        if (!app) return std::unexpected(std::string("the application is gone"));
        // An exception from a handler is logged and the sink still reports success; the error
        // result is kept for an application that is gone.
        contained("window event", [&] { app->on_desktop_event(id, event); });
        return {};
    };
    sinks.device_event = [weak](const wl::DeviceEvent& event) -> std::expected<void, std::string> {
        auto app = weak.lock();
        if (!app) return std::unexpected(std::string("the application is gone"));
        // Each handler is guarded on its own, so one that throws does not keep the event from the
        // handlers after it.
        for (auto& handler : app->device_handlers) contained("device event", [&] { handler(event); });
        return {};
    };
    sinks.redraw = [weak](wl::WindowId id) -> std::expected<void, std::string> {
        auto app = weak.lock();
        if (!app) return std::unexpected(std::string("the application is gone"));
        if (GtkWindow* window = gtk_application_get_window_by_id(app->gtk_app, id)) gtk_widget_queue_draw(GTK_WIDGET(window));
        return {};
    };
    desktop_loop = wl::EventLoop::build(gtk_app, std::move(sinks));
    return {};
}

// Passes the layer's event unchanged to the desktop handlers, then translates the kinds the shell
// knows into window events. The desktop handlers also hear of events whose window is unknown, with
// an empty label; the translated ones need a live window, except for a theme change.
void AppState::on_desktop_event(wl::WindowId id, const wl::WindowEvent& event) {
    std::shared_ptr<WindowState> w;
    if (auto it = windows_by_id.find(id); it != windows_by_id.end()) w = it->second.lock();
    const std::string label = w ? w->label : std::string();
    for (auto& handler : desktop_handlers) handler(label, event);

    if (const auto* theme = std::get_if<wl::event::ThemeChanged>(&event)) {
        // The desktop's scheme changed: every window hears of it.
        std::vector<std::shared_ptr<WindowState>> all;
        // The states are copied out first because a handler may close or create windows, which
        // would change the map during the loop. The shared pointers also keep a window closed
        // meanwhile valid until its turn.
        for (auto& [l, state] : windows) all.push_back(state);
        for (auto& state : all) dispatch_window_event(state, {WindowEventKind::theme_changed, theme->theme});
        return;
    }
    if (!w || !w->alive) return;
    if (std::holds_alternative<wl::event::CloseRequested>(event)) {
        dispatch_window_event(w, {WindowEventKind::close_requested});
    } else if (const auto* focus = std::get_if<wl::event::Focused>(&event)) {
        dispatch_window_event(w, {focus->focused ? WindowEventKind::focused : WindowEventKind::unfocused});
    } else if (const auto* resized = std::get_if<wl::event::Resized>(&event)) {
        const int width = int(resized->size.width), height = int(resized->size.height);
        // An event that repeats the known size is dropped: after 800 by 600, another 800 by 600
        // dispatches nothing, while 800 by 601 does. Moves are compared with the last position in
        // the same way.
        if (width != w->last_width || height != w->last_height) {
            w->last_width = width;
            w->last_height = height;
            dispatch_window_event(w, {WindowEventKind::resized});
        }
    } else if (const auto* moved = std::get_if<wl::event::Moved>(&event)) {
        if (moved->position.x != w->last_x || moved->position.y != w->last_y) {
            w->last_x = moved->position.x;
            w->last_y = moved->position.y;
            dispatch_window_event(w, {WindowEventKind::moved});
        }
    }
}

// The window handlers run first, in the order they were added, then the program's run handler
// receives the same event with the window's label.
void AppState::dispatch_window_event(const std::shared_ptr<WindowState>& w, WindowEvent event) {
    Window window = window_of(w);
    for (auto& handler : window_handlers) handler(window, event);
    RunEvent run;
    run.kind = RunEvent::Kind::window_event;
    run.label = w->label;
    run.window_event = event;
    run_event(run);
}

void AppState::run_event(const RunEvent& event) {
    // No run handler is set before App::start or App::run stores one, so events from earlier are
    // dropped here.
    if (!run_handler) return;
    AppHandle h = handle();
    run_handler(h, event);
}

// Windows come first so that the plugins' ready hooks and the setup step can look them up. The
// final default RunEvent reaches the program only when all of that has succeeded. A window or
// setup step that returns an error ends the process with status 101.
void AppState::on_ready() {
    for (const auto& settings : context.config.app.windows) {
        if (!settings.create) continue;
        auto created = create_window(settings);
        if (!created) {
            std::fprintf(stderr, "failed to create window `%s`: %s\n", settings.label.c_str(),
                         created.error().message.c_str());
            exit_now(101);
        }
    }
    AppHandle ready = handle();
    for (const auto& plugin : plugins)
        if (plugin.on_ready()) plugin.on_ready()(ready);
    if (setup) {
        AppHandle h = handle();
        auto done = setup(h);
        if (!done) {
            std::fprintf(stderr, "error while running the setup hook: %s\n", done.error().c_str());
            exit_now(101);
        }
    }
    run_event(RunEvent{});
}

void AppState::request_exit(int code) {
    if (exiting) return;
    // Set before the events go out, so a handler that asks for an exit again while handling them
    // is ignored and the first code stays in force. The program hears both events in turn, but has
    // no way here to cancel the exit.
    exiting = true;
    RunEvent requested;
    requested.kind = RunEvent::Kind::exit_requested;
    requested.exit_code = code;
    run_event(requested);
    RunEvent exit;
    exit.kind = RunEvent::Kind::exit;
    exit.exit_code = code;
    run_event(exit);
    exit_now(code);
}

void AppState::exit_now(int code) {
    // _exit skips atexit functions and static destructors, and with them the usual flush of stdio,
    // so the open C streams are written out first. Buffered C++ file streams are not covered and
    // must be closed before.
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace detail

// ---- Window / Webview -------------------------------------------------------------

const std::string& Window::label() const { return m_state->label; }
bool Window::alive() const { return m_state->alive; }
GtkWidget* Window::gtk_window() const { return m_state->window; }
std::shared_ptr<window::Window> Window::desktop() const { return m_state->desktop; }
// Asks GTK to close the window as its close button would, so the request can still be handled
// before the window is destroyed. After the destruction it does nothing.
void Window::close() {
    if (m_state->window) gtk_window_close(GTK_WINDOW(m_state->window));
}
AppHandle Window::app() const { return AppHandle(m_state->app.lock()); }

const std::string& Webview::label() const { return m_state->label; }
// A child webview answers with its parent's label. A window's own webview shares the label of its
// window.
const std::string& Webview::window_label() const { return m_state->parent ? *m_state->parent : m_state->label; }
bool Webview::is_child() const { return m_state->parent.has_value(); }
bool Webview::alive() const { return m_state->alive; }
WebKitWebView* Webview::web_view() const { return m_state->view; }
std::uint64_t Webview::page_generation() const { return m_state->generation; }
bool Webview::is_loading() const { return m_state->view && webkit_web_view_is_loading(m_state->view); }

std::string Webview::url() const {
    if (!m_state->view) return {};
    const char* uri = webkit_web_view_get_uri(m_state->view);
    return uri ? uri : "";
}

void Webview::eval(std::string_view script) const {
    if (!m_state->view) return;
    // The length is passed because a string_view need not end in a zero byte. No callback is
    // given, so the script's value and any error it throws are not reported; eval_with_result is
    // the variant that returns them.
    webkit_web_view_evaluate_javascript(m_state->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

namespace {

struct EvalCall {
    std::function<void(std::expected<std::string, std::string>)> done;
};

void on_eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the record allocated by eval_with_result, so it is freed on each path out,
    // including when `done` throws.
    std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::string message = error ? error->message : "script failed";
        if (error) g_error_free(error);
        detail::contained("script result", [&] { call->done(std::unexpected(message)); });
        return;
    }
    // The result is always JSON text: `return 3` gives "3", and a script that returns nothing
    // gives "null". A value for which the engine produces no JSON text also stays "null".
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
        if (gchar* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
        }
    }
    g_object_unref(value);
    detail::contained("script result", [&] { call->done(std::move(json)); });
}

} // namespace

// Runs the text as the body of an async function, so it must use `return` for its value and may
// use `await`; a returned promise is settled first. `done` is called at once when the view is
// gone, otherwise later from the main loop.
void Webview::eval_with_result(std::string_view function_body,
                               std::function<void(std::expected<std::string, std::string>)> done) const {
    if (!m_state->view) {
        done(std::unexpected(std::string("the webview is gone")));
        return;
    }
    auto* call = new EvalCall{std::move(done)};
    webkit_web_view_call_async_javascript_function(m_state->view, function_body.data(),
                                                   static_cast<gssize>(function_body.size()), nullptr, nullptr,
                                                   nullptr, nullptr, on_eval_finished, call);
}

// ---- AppHandle ----------------------------------------------------------------------

const Context& AppHandle::context() const { return m_state->context; }
const AppConfig& AppHandle::config() const { return m_state->context.config; }

bool AppHandle::on_main_thread() { return std::this_thread::get_id() == detail::main_thread_id(); }

// May be called from any thread. The source has default priority instead of the lower idle one, so
// posted work runs ahead of GTK's redraws, and pieces posted one after another run in that order.
// The destroy callback frees the boxed function after its single run.
void AppHandle::post_to_main(std::function<void()> fn) const {
    auto* boxed = new std::function<void()>(std::move(fn));
    // An idle source, not g_main_context_invoke: the latter runs at once when called on
    // the main thread, which would overtake work posted earlier.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            detail::contained("posted work", *static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Searches top-level windows only; the label of a child webview gives nothing here.
std::optional<Window> AppHandle::window(std::string_view label) const {
    auto it = m_state->windows.find(label);
    if (it == m_state->windows.end()) return std::nullopt;
    return m_state->window_of(it->second);
}

std::optional<Webview> AppHandle::webview(std::string_view label) const {
    auto w = m_state->webview_state(label);
    if (!w) return std::nullopt;
    return m_state->webview_of(std::move(w));
}

std::vector<Webview> AppHandle::webviews() const {
    std::vector<Webview> out;
    for (auto& [label, w] : m_state->windows)
        if (w->view) out.push_back(m_state->webview_of(w));
    for (auto& [label, w] : m_state->children)
        if (w->view) out.push_back(m_state->webview_of(w));
    return out;
}

void AppHandle::exit(int code) const {
    auto state = m_state;
    // Posted even on the main thread, so the caller returns and earlier posted work runs before
    // the process ends. The copied pointer keeps the state alive until then.
    post_to_main([state, code] { state->request_exit(code); });
}

// ---- App / Builder --------------------------------------------------------------------

AppHandle App::handle() const { return AppHandle(m_state); }

// Does the start-up work directly on the calling thread, without entering a loop or catching
// exceptions; the caller must iterate the main loop itself. run() is the variant that does both.
void App::start(RunEventHandler on_event) {
    m_state->run_handler = std::move(on_event);
    m_state->on_ready();
}

void App::run(RunEventHandler on_event) {
    m_state->run_handler = std::move(on_event);
    // The application lives until the process ends; the loop never hands it back.
    auto* keep = new std::shared_ptr<detail::AppState>(m_state);
    // Start-up is queued as a source so that it happens inside the running loop, after gtk_main
    // has begun.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& state = *static_cast<std::shared_ptr<detail::AppState>*>(data);
            // Start-up cannot go on without its windows and setup step.
            if (auto failure = detail::contained("ready", [&] { state->on_ready(); })) {
                // Reached when something in on_ready threw. Errors that are returned as values
                // have already ended the process inside on_ready, with the same status.
                std::fprintf(stderr, "error while running the setup hook: %s\n", failure->c_str());
                state->exit_now(101);
            }
            return G_SOURCE_REMOVE;
        },
        keep, nullptr);
    gtk_main();
    // gtk_main only returns if something quit the loop directly; end as an exit would.
    m_state->request_exit(0);
    ::_exit(0);
}

Builder::Builder() : m_state(std::make_shared<detail::AppState>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// Keeps one hook, so a second call replaces the first. The event handler setters below append
// instead, and their handlers run in the order they were added.
Builder& Builder::setup(SetupHook hook) {
    m_state->setup = std::move(hook);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    m_state->window_handlers.push_back(std::move(handler));
    return *this;
}

Builder& Builder::on_desktop_event(DesktopEventHandler handler) {
    m_state->desktop_handlers.push_back(std::move(handler));
    return *this;
}

Builder& Builder::on_device_event(DeviceEventHandler handler) {
    m_state->device_handlers.push_back(std::move(handler));
    return *this;
}

// A name used twice is recorded instead of reported at once, which keeps the calls chainable;
// build() then fails with the first recorded text.
Builder& Builder::plugin(Plugin plugin) {
    for (const auto& p : m_state->plugins)
        if (p.name() == plugin.name()) m_state->build_errors.push_back("plugin `" + plugin.name() + "` is added twice");
    m_state->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::access_check(std::shared_ptr<const AccessCheck> check) {
    m_state->access = std::move(check);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_state->invoke_handler = std::move(handler);
    return *this;
}

core::StateRegistry& Builder::states() { return m_state->states; }

Builder& Builder::register_asynchronous_uri_scheme_protocol(std::string scheme, AsyncSchemeHandler handler) {
    m_state->schemes.emplace_back(std::move(scheme), std::move(handler));
    return *this;
}

// Goes through the start-up steps in order and returns the first error. It must be called on the
// thread that will run the loop, because that thread is recorded as the main one.
std::expected<App, ShellError> Builder::build(Context context) {
    if (m_state->built) return std::unexpected(ShellError{"the application was built already"});
    if (!m_state->build_errors.empty()) return std::unexpected(ShellError{m_state->build_errors.front()});
    detail::route_glib_logs();
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(ShellError{"failed to initialize GTK"});
    detail::main_thread_id() = std::this_thread::get_id();
    // The context is moved in before the two init steps, as both read the identifier from it.
    m_state->context = std::move(context);
    g_set_application_name(m_state->context.config.product_name.c_str());
    if (auto ok = m_state->init_desktop(); !ok) return std::unexpected(ok.error());
    if (auto ok = m_state->init_web_context(); !ok) return std::unexpected(ok.error());
    m_state->context.assets.setup();
    detail::add_core_plugins(*m_state);
    AppHandle app(m_state);
    for (const auto& plugin : m_state->plugins) {
        if (!plugin.setup()) continue;
        const auto& settings = m_state->context.config.plugins;
        auto it = settings.find(plugin.name());
        // A plugin without a configuration entry gets a null JSON value, so its hook can tell
        // missing settings from an empty object.
        auto done = plugin.setup()(app, it == settings.end() ? nlohmann::json() : it->second);
        if (!done) return std::unexpected(ShellError{"failed to set up plugin `" + plugin.name() + "`: " + done.error()});
    }
    // Set only when every step has succeeded; from then on a further build() is refused. The App
    // returned shares the state with this builder.
    m_state->built = true;
    return App(m_state);
}

} // namespace webshell
