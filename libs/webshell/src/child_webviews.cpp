// Child webviews: webviews on a window's fixed layer, above the window's own webview,
// each with a label of its own, its builder's scripts and handlers, and the operations
// that place, show, focus, steer and close it.
#include "app_state.hpp"

#include "url/url.hpp"

#include "core/log.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>

namespace webshell {

namespace detail {

namespace {

const ShellError gone{"the webview is gone"};
constexpr std::string_view child_log_target = "webshell";

bool asks_main_frame(const WindowState& w, const std::string& uri) {
    const auto& handler = w.handlers->navigation_handler();
    if (!handler) return true;
    bool allowed = false;
    contained("navigation", [&] { allowed = handler(uri); });
    return allowed;
}

std::string scheme_of(const std::string& uri) {
    auto parsed = url::Url::parse(uri);
    return parsed ? parsed->scheme() : std::string();
}

// WebKitGTK asks the same "decide-policy" question for navigations of the main frame and
// of every subframe, and its navigation action does not say which frame it is for. The
// two are told apart like this:
//   - a load that gets a response (http, https, file, data, blob) is decided when its
//     response arrives: WebKit then says whether it is the main frame's main resource.
//     Subframe loads pass unasked; a refused main-frame load stops there and the page
//     stays where it was. The addresses the builder refuses outright never get that
//     far: the content rules (which do know the top frame from the others) stop the main
//     frame's request to them before it is sent.
//   - about:srcdoc is only ever the document of an iframe: it passes unasked.
//   - about:blank is an iframe's empty document when the engine loads it on its own (no
//     user gesture, navigation type "other"); as a followed link, a form, a history or
//     reload step it is the main frame's, and asked about.
//   - every other address (javascript:, about: pages, other schemes) gets no response, so
//     it is asked about at once.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto w = lock(data);
    if (!w || !w->handlers) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri ? uri : "";
        webkit_policy_decision_ignore(decision);
        if (const auto& handler = w->handlers->new_window_handler())
            contained("new window", [&] { handler(target); });
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (asks_main_frame(*w, uri ? uri : "")) {
            report_load_start(*w);
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = uri_text ? uri_text : "";
    std::string scheme = scheme_of(uri);
    if (scheme == "http" || scheme == "https" || scheme == "file" || scheme == "data" || scheme == "blob") return FALSE;
    if (uri == "about:srcdoc") return FALSE;
    if (uri == "about:blank" && !webkit_navigation_action_is_user_gesture(action) &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER)
        return FALSE;
    if (asks_main_frame(*w, uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A load the engine stopped by policy (a refused navigation, a refused address of the
// content rules) leaves the page where it is: no error page replaces it.
gboolean on_child_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
    return error && error->domain == WEBKIT_POLICY_ERROR;
}

// The content rules that keep the main frame off the builder's refused addresses.
std::string refusal_rules(const std::vector<std::string>& url_filters) {
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& filter : url_filters) {
        rules.push_back({{"trigger", {{"url-filter", filter}, {"resource-type", {"document"}}, {"load-context", {"top-frame"}}}},
                         {"action", {{"type", "block"}}}});
    }
    return rules.dump();
}

// Starts the child's first load, with its content rules in place once they are compiled.
void load_first(const std::shared_ptr<WindowState>& w, const std::shared_ptr<WebKitUserContentFilter>& filter) {
    if (!w->alive || !w->view) return;
    if (filter) webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(w->view), filter.get());
    webkit_web_view_load_uri(w->view, w->handlers->url().c_str());
}

struct RulesCompile {
    std::weak_ptr<AppState> app;
    std::string rules;
};

void on_rules_compiled(GObject* store, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RulesCompile> compile(static_cast<RulesCompile*>(data));
    GError* error = nullptr;
    WebKitUserContentFilter* made =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    g_object_unref(store);
    std::shared_ptr<WebKitUserContentFilter> filter;
    if (made) {
        filter.reset(made, webkit_user_content_filter_unref);
    } else {
        // The main frame's navigations are still judged when their responses arrive.
        core::log::warn(child_log_target, "the content rules of a child webview did not compile",
                        {{"err", error ? error->message : "unknown"}});
    }
    if (error) g_error_free(error);
    auto app = compile->app.lock();
    if (!app) return;
    auto it = app->content_rules.find(compile->rules);
    if (it == app->content_rules.end()) return;
    it->second.filter = filter;
    it->second.done = true;
    auto waiting = std::move(it->second.waiting);
    for (const auto& weak : waiting)
        if (auto w = weak.lock()) load_first(w, filter);
}

// The first load of a child: at once without refused addresses or with their rules
// compiled already; else once the compile has ended.
void start_first_load(AppState& app, const std::shared_ptr<WindowState>& w) {
    const auto& filters = w->handlers->refused_main_frame();
    if (filters.empty()) {
        load_first(w, nullptr);
        return;
    }
    std::string rules = refusal_rules(filters);
    auto [it, fresh] = app.content_rules.try_emplace(rules);
    if (it->second.done) {
        load_first(w, it->second.filter);
        return;
    }
    it->second.waiting.push_back(w);
    if (!fresh) return;
    const std::string id = fmt::format("child-rules-{:016x}", std::hash<std::string>{}(rules));
    const std::string dir =
        (std::filesystem::path(g_get_user_cache_dir()) / app.context.config.identifier / "content-rules").string();
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(store, id.c_str(), source, nullptr, on_rules_compiled,
                                          new RulesCompile{app.weak_from_this(), std::move(rules)});
    g_bytes_unref(source);
}

void on_child_destroy(GtkWidget*, gpointer data) {
    auto w = lock(data);
    if (!w || !w->alive) return;
    w->alive = false;
    reset_channels(*w->channels, std::nullopt);
    w->view = nullptr;
    if (auto app = w->app.lock()) {
        auto it = app->children.find(w->label);
        if (it != app->children.end() && it->second == w) app->children.erase(it);
    }
}

int logical(double v) { return static_cast<int>(std::lround(v)); }

} // namespace

void report_load_start(WindowState& w) {
    if (!std::exchange(w.load_start_pending, false)) return;
    w.load_reported = true;
    if (!w.handlers || !w.handlers->page_load_handler() || !w.view) return;
    const char* uri = webkit_web_view_get_uri(w.view);
    contained("page load", [&] { w.handlers->page_load_handler()(PageLoadEvent::started, uri ? uri : ""); });
}

std::shared_ptr<WindowState> AppState::webview_state(std::string_view label) const {
    if (auto it = windows.find(label); it != windows.end() && it->second->view) return it->second;
    if (auto it = children.find(label); it != children.end() && it->second->view) return it->second;
    return nullptr;
}

std::expected<std::shared_ptr<WindowState>, ShellError> AppState::add_child(const std::shared_ptr<WindowState>& window,
                                                                            WebviewBuilder builder, Position position,
                                                                            Size size) {
    if (!window->alive || !window->fixed) return std::unexpected(ShellError{"the window is gone"});
    if (windows.contains(builder.label()) || children.contains(builder.label()))
        return std::unexpected(ShellError{fmt::format("a webview with label `{}` already exists", builder.label())});
    auto w = std::make_shared<WindowState>();
    w->label = builder.label();
    w->parent = window->label;
    w->app = weak_from_this();
    w->channels->app = weak_from_this();
    w->channels->window = w;

    // Only the builder's scripts: the plugins' page scripts belong to the program's own
    // pages. The default settings give it nothing of its own (user agent, proxy).
    WebKitWebView* view = create_webview(web_context, w->settings, builder.scripts());
    w->view = view;
    w->handlers = std::move(builder);
    connect_webview_signals(view, w);
    connect(view, "decide-policy", on_decide_policy, w);
    connect(view, "load-failed", on_child_load_failed, w);
    connect(view, "destroy", on_child_destroy, w);

    gtk_fixed_put(GTK_FIXED(window->fixed), GTK_WIDGET(view), logical(position.x), logical(position.y));
    gtk_widget_set_size_request(GTK_WIDGET(view), logical(size.width), logical(size.height));
    children.emplace(w->label, w);
    start_first_load(*this, w);
    gtk_widget_show(GTK_WIDGET(view));
    return w;
}

} // namespace detail

std::expected<Webview, ShellError> Window::add_child(WebviewBuilder builder, Position position, Size size) const {
    auto app = m_state->app.lock();
    if (!app) return std::unexpected(ShellError{"the application is gone"});
    auto child = app->add_child(m_state, std::move(builder), position, size);
    if (!child) return std::unexpected(child.error());
    return app->webview_of(std::move(*child));
}

namespace {

// Runs `f` with the live child's widget, or says why there is none. `f` returns nothing
// or its own failure.
template <class F>
std::expected<void, ShellError> with_child(const std::shared_ptr<detail::WindowState>& w, F f) {
    if (!w->alive || !w->view) return std::unexpected(detail::gone);
    if (!w->parent) return std::unexpected(ShellError{"only a child webview can be placed, shown or closed"});
    if constexpr (std::is_void_v<std::invoke_result_t<F, GtkWidget*>>) {
        f(GTK_WIDGET(w->view));
        return {};
    } else {
        return f(GTK_WIDGET(w->view));
    }
}

} // namespace

std::expected<void, ShellError> Webview::set_position(Position position) const {
    return with_child(m_state, [&](GtkWidget* widget) -> std::expected<void, ShellError> {
        GtkWidget* fixed = gtk_widget_get_parent(widget);
        if (!fixed || !GTK_IS_FIXED(fixed)) return std::unexpected(ShellError{"the webview is not on a window's layer"});
        gtk_fixed_move(GTK_FIXED(fixed), widget, detail::logical(position.x), detail::logical(position.y));
        return {};
    });
}

std::expected<void, ShellError> Webview::set_size(Size size) const {
    return with_child(m_state, [&](GtkWidget* widget) {
        gtk_widget_set_size_request(widget, detail::logical(size.width), detail::logical(size.height));
    });
}

std::expected<void, ShellError> Webview::show() const { return with_child(m_state, gtk_widget_show); }

std::expected<void, ShellError> Webview::hide() const { return with_child(m_state, gtk_widget_hide); }

std::expected<void, ShellError> Webview::focus() const {
    if (!m_state->alive || !m_state->view) return std::unexpected(detail::gone);
    gtk_widget_grab_focus(GTK_WIDGET(m_state->view));
    return {};
}

std::expected<void, ShellError> Webview::close() const { return with_child(m_state, gtk_widget_destroy); }

std::expected<void, ShellError> Webview::navigate(const std::string& url) const {
    if (!m_state->alive || !m_state->view) return std::unexpected(detail::gone);
    webkit_web_view_load_uri(m_state->view, url.c_str());
    return {};
}

std::expected<void, ShellError> Webview::reload() const {
    if (!m_state->alive || !m_state->view) return std::unexpected(detail::gone);
    webkit_web_view_reload(m_state->view);
    return {};
}

void Webview::with_webview(std::function<void(WebKitWebView*)> fn) const {
    auto state = m_state;
    auto run = [state, fn = std::move(fn)] {
        if (state->alive && state->view) fn(state->view);
    };
    if (AppHandle::on_main_thread()) {
        run();
        return;
    }
    if (auto app = m_state->app.lock()) app->handle().post_to_main(std::move(run));
}

} // namespace webshell
