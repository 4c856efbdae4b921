// The shell's own command areas, invoked as "plugin:<area>|<command>": events, windows,
// webviews, the application, paths, images and resources. Menus and the tray icon do not
// exist in this shell; their commands refuse with a message saying so.
#include "app_state.hpp"

#include "webshell/desktop/monitor.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace webshell::detail {

namespace {

namespace fs = std::filesystem;
using Result = std::expected<nlohmann::json, std::string>;

// ---- argument helpers ------------------------------------------------------------------

const nlohmann::json& args_of(const Invoke& invoke) {
    // The empty object is static because the function returns a reference. Callers can look up
    // keys without first asking whether the body was JSON or an object.
    static const nlohmann::json empty = nlohmann::json::object();
    const auto* json = invoke.json();
    return json && json->is_object() ? *json : empty;
}

// A missing key and a value of the wrong type give different messages, which the commands below
// hand to the caller unchanged. An empty string is accepted.
std::expected<std::string, std::string> string_arg(const Invoke& invoke, std::string_view key) {
    const auto& args = args_of(invoke);
    auto it = args.find(key);
    if (it == args.end()) return std::unexpected(fmt::format("missing required key {}", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid args `{}`: expected a string", key));
    return it->get<std::string>();
}

// A value that is not a string counts as absent and raises no error. A numeric `label`, for
// instance, makes target_window fall back to the caller's window.
std::optional<std::string> optional_string(const Invoke& invoke, std::string_view key) {
    const auto& args = args_of(invoke);
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::expected<std::uint32_t, std::string> rid_arg(const Invoke& invoke) {
    const auto& args = args_of(invoke);
    auto it = args.find("rid");
    // A negative or fractional number is refused here, so -1 and 1.5 never reach the resource
    // table.
    if (it == args.end() || !it->is_number_unsigned()) return std::unexpected(std::string("missing or invalid resource id `rid`"));
    return it->get<std::uint32_t>();
}

// The window a command addresses: the argument "label", else the caller's.
std::expected<std::shared_ptr<WindowState>, std::string> target_window(AppState& app, const Invoke& invoke) {
    std::string label = optional_string(invoke, "label").value_or(invoke.caller.window_label);
    auto it = app.windows.find(label);
    // The getters use `window` and `desktop` without checking them, so an entry that lacks either
    // is reported as not found, just like an unknown label.
    if (it == app.windows.end() || !it->second->window || !it->second->desktop)
        return std::unexpected("window not found: " + label);
    return it->second;
}

nlohmann::json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }
nlohmann::json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// GDK reports geometry in logical pixels, and the pages get physical ones: a monitor 1920 wide at
// scale 2 is reported as 3840. The work area goes through the same scaling. A null monitor becomes
// JSON null.
nlohmann::json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle geometry, workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    // A monitor may have no model name. The null is turned into JSON null explicitly, since a JSON
    // string cannot be built from a null pointer.
    return {
        {"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
        {"size", size_json(geometry.width * scale, geometry.height * scale)},
        {"position", position_json(geometry.x * scale, geometry.y * scale)},
        {"workArea",
         {{"position", position_json(workarea.x * scale, workarea.y * scale)},
          {"size", size_json(workarea.width * scale, workarea.height * scale)}}},
        {"scaleFactor", static_cast<double>(scale)},
    };
}


// ---- areas -----------------------------------------------------------------------------

using WindowGetter = std::function<Result(AppState&, WindowState&)>;

// Registers a command that first resolves the addressed window and then runs `getter` on it. The
// shared pointer `w` keeps the window's state alive while the getter runs. The command captures
// `app` by reference, so the AppState has to outlive the plugin.
void window_getter(PluginBuilder& b, AppState& app, std::string name, WindowGetter getter) {
    b.sync_command(std::move(name), [&app, getter](const AppHandle&, const Invoke& invoke) -> Result {
        auto w = target_window(app, invoke);
        if (!w) return std::unexpected(w.error());
        return getter(app, **w);
    });
}

// Builds the window commands. Those registered through window_getter act on the window named by
// `label`, or else on the caller's; those added with sync_command concern monitors, the pointer or
// the whole window list and need no target window.
Plugin window_area(AppState& app) {
    PluginBuilder b = core_builder("window");
    // Geometry and state come from the window layer's cells, not from GTK.
    window_getter(b, app, "scale_factor", [](AppState&, WindowState& w) -> Result { return w.desktop->scale_factor(); });
    window_getter(b, app, "inner_size", [](AppState&, WindowState& w) -> Result {
        auto size = w.desktop->inner_size();
        return nlohmann::json{{"width", size.width}, {"height", size.height}};
    });
    window_getter(b, app, "outer_size", [](AppState&, WindowState& w) -> Result {
        auto size = w.desktop->outer_size();
        return nlohmann::json{{"width", size.width}, {"height", size.height}};
    });
    window_getter(b, app, "inner_position", [](AppState&, WindowState& w) -> Result {
        auto p = w.desktop->inner_position();
        return position_json(p.x, p.y);
    });
    window_getter(b, app, "outer_position", [](AppState&, WindowState& w) -> Result {
        auto p = w.desktop->outer_position();
        return position_json(p.x, p.y);
    });
    window_getter(b, app, "is_fullscreen", [](AppState&, WindowState& w) -> Result {
        // fullscreen() returns an optional. The page learns only whether it holds a value, not
        // what the value is.
        return w.desktop->fullscreen().has_value();
    });
    window_getter(b, app, "is_minimized", [](AppState&, WindowState& w) -> Result { return w.desktop->is_minimized(); });
    window_getter(b, app, "is_maximized", [](AppState&, WindowState& w) -> Result { return w.desktop->is_maximized(); });
    window_getter(b, app, "is_focused", [](AppState&, WindowState& w) -> Result {
        // GTK's gboolean is an int, so the conversion to bool is what makes the page receive true
        // or false instead of 1 or 0. The same holds for the other GTK flags below.
        return bool(gtk_window_is_active(GTK_WINDOW(w.window)));
    });
    window_getter(b, app, "is_decorated", [](AppState&, WindowState& w) -> Result {
        return bool(gtk_window_get_decorated(GTK_WINDOW(w.window)));
    });
    window_getter(b, app, "is_resizable", [](AppState&, WindowState& w) -> Result {
        return bool(gtk_window_get_resizable(GTK_WINDOW(w.window)));
    });
    window_getter(b, app, "is_maximizable", [](AppState&, WindowState& w) -> Result {
        // Both conditions count: a window set up as maximizable still answers false while it
        // cannot be resized. internal_toggle_maximize applies the same pair of tests.
        return w.settings.maximizable && gtk_window_get_resizable(GTK_WINDOW(w.window));
    });
    window_getter(b, app, "is_minimizable", [](AppState&, WindowState& w) -> Result { return w.settings.minimizable; });
    window_getter(b, app, "is_closable", [](AppState&, WindowState& w) -> Result {
        return bool(gtk_window_get_deletable(GTK_WINDOW(w.window)));
    });
    window_getter(b, app, "is_visible", [](AppState&, WindowState& w) -> Result {
        return bool(gtk_widget_is_visible(w.window));
    });
    window_getter(b, app, "is_enabled", [](AppState&, WindowState& w) -> Result {
        return bool(gtk_widget_get_sensitive(w.window));
    });
    window_getter(b, app, "is_always_on_top", [](AppState&, WindowState& w) -> Result { return w.desktop->is_always_on_top(); });
    window_getter(b, app, "title", [](AppState&, WindowState& w) -> Result { return w.desktop->title(); });
    window_getter(b, app, "theme", [](AppState&, WindowState& w) -> Result {
        return std::string(w.desktop->theme() == Theme::dark ? "dark" : "light");
    });
    window_getter(b, app, "current_monitor", [](AppState&, WindowState& w) -> Result {
        // The window may be on no known monitor, in which case the page gets null and not an
        // error.
        auto m = w.desktop->current_monitor();
        return m ? monitor_json(m->monitor) : nlohmann::json(nullptr);
    });
    b.sync_command("primary_monitor", [](const AppHandle&, const Invoke&) -> Result {
        // GDK may have no primary monitor to name, and the page then gets null.
        GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
        return monitor ? monitor_json(monitor) : nlohmann::json(nullptr);
    });
    b.sync_command("available_monitors", [](const AppHandle&, const Invoke&) -> Result {
        GdkDisplay* display = gdk_display_get_default();
        nlohmann::json out = nlohmann::json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return out;
    });
    b.sync_command("monitor_from_point", [](const AppHandle&, const Invoke& invoke) -> Result {
        const auto& args = args_of(invoke);
        // The `contains` tests must come first, because operator[] on a const JSON object requires
        // the key to exist.
        if (!args.contains("x") || !args.contains("y") || !args["x"].is_number() || !args["y"].is_number())
            return std::unexpected(std::string("monitor_from_point needs the numbers x and y"));
        auto m = monitor::from_point(gdk_display_get_default(), args["x"].get<double>(), args["y"].get<double>());
        return m ? monitor_json(m->monitor) : nlohmann::json(nullptr);
    });
    b.sync_command("cursor_position", [](const AppHandle&, const Invoke&) -> Result {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = gdk_display_get_default_seat(display);
        // A seat may be missing or have no pointer, for example with touch input alone. The
        // command then fails instead of reporting the position 0, 0.
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::unexpected(std::string("no pointer device"));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        int scale = 1;
        // GDK gives the pointer in logical pixels, so the scale of the monitor under it converts
        // the result: 100, 50 at scale 2 becomes 200, 100. With no monitor the scale stays 1.
        if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) scale = gdk_monitor_get_scale_factor(m);
        return position_json(x * scale, y * scale);
    });
    b.sync_command("get_all_windows", [&app](const AppHandle&, const Invoke&) -> Result {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& [label, w] : app.windows)
            if (w->window) out.push_back(label);
        return out;
    });
    b.sync_command("activity_name", [](const AppHandle&, const Invoke&) -> Result {
        return std::unexpected(std::string("activity names do not exist on this platform"));
    });
    b.sync_command("scene_identifier", [](const AppHandle&, const Invoke&) -> Result {
        return std::unexpected(std::string("scene identifiers do not exist on this platform"));
    });
    window_getter(b, app, "start_dragging", [](AppState&, WindowState& w) -> Result {
        w.desktop->drag_window();
        return nullptr;
    });
    window_getter(b, app, "internal_toggle_maximize", [](AppState&, WindowState& w) -> Result {
        // A window that may not be maximized is left alone and the call still succeeds with null,
        // so the page need not ask is_maximizable first. This also blocks restoring a window that
        // is already maximized.
        if (!gtk_window_get_resizable(GTK_WINDOW(w.window)) || !w.settings.maximizable) return nullptr;
        w.desktop->set_maximized(!w.desktop->is_maximized());
        return nullptr;
    });
    return *b.build();
}

// Builds the webview commands. They share the `target` lambda, which each command copies; the
// copies still refer to the same AppState.
Plugin webview_area(AppState& app) {
    PluginBuilder b = core_builder("webview");
    auto target = [&app](const Invoke& invoke) -> std::expected<std::shared_ptr<WindowState>, std::string> {
        // The fallback is the caller's webview label, where target_window uses its window label.
        // The search covers `app.windows` alone, which is why get_all_webviews can report the same
        // string as label and window label.
        std::string label = optional_string(invoke, "label").value_or(invoke.caller.webview_label);
        auto it = app.windows.find(label);
        if (it == app.windows.end() || !it->second->view) return std::unexpected("webview not found: " + label);
        return it->second;
    };
    b.sync_command("get_all_webviews", [&app](const AppHandle&, const Invoke&) -> Result {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& [label, w] : app.windows)
            if (w->view) out.push_back({{"label", label}, {"windowLabel", label}});
        return out;
    });
    b.sync_command("webview_position", [target](const AppHandle&, const Invoke& invoke) -> Result {
        auto w = target(invoke);
        if (!w) return std::unexpected(w.error());
        int x = 0, y = 0;
        // The view's own corner, 0, 0, is translated into the window's coordinates, so the answer
        // is relative to the window and not to the screen. The scale factor then turns it into
        // physical pixels.
        gtk_widget_translate_coordinates(GTK_WIDGET((*w)->view), (*w)->window, 0, 0, &x, &y);
        int scale = gtk_widget_get_scale_factor((*w)->window);
        return position_json(x * scale, y * scale);
    });
    b.sync_command("webview_size", [target](const AppHandle&, const Invoke& invoke) -> Result {
        auto w = target(invoke);
        if (!w) return std::unexpected(w.error());
        GtkAllocation a;
        // The allocation is the size GTK last gave the widget in logical pixels; 800 by 600 at
        // scale 2 is reported as 1600 by 1200.
        gtk_widget_get_allocation(GTK_WIDGET((*w)->view), &a);
        int scale = gtk_widget_get_scale_factor((*w)->window);
        return size_json(a.width * scale, a.height * scale);
    });
    b.sync_command("internal_toggle_devtools", [target](const AppHandle&, const Invoke& invoke) -> Result {
        auto w = target(invoke);
        if (!w) return std::unexpected(w.error());
        WebKitSettings* settings = webkit_web_view_get_settings((*w)->view);
        // The setting is tested before the inspector is touched, so a webview without developer
        // extras answers with an error and nothing opens.
        if (!webkit_settings_get_enable_developer_extras(settings))
            return std::unexpected(std::string("the developer tools are not enabled for this webview"));
        WebKitWebInspector* inspector = webkit_web_view_get_inspector((*w)->view);
        // The inspector has a web view of its own only while it is loaded, so a non-null result
        // means it is open and the toggle has to close it.
        if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        return nullptr;
    });
    return *b.build();
}

// Builds the application commands. Version, name and identifier are read from the configuration at
// each call, not copied when the plugin is built.
Plugin app_area(AppState& app) {
    PluginBuilder b = core_builder("app");
    b.sync_command("version", [&app](const AppHandle&, const Invoke&) -> Result { return app.context.config.version; });
    b.sync_command("name", [&app](const AppHandle&, const Invoke&) -> Result { return app.context.config.product_name; });
    b.sync_command("identifier", [&app](const AppHandle&, const Invoke&) -> Result { return app.context.config.identifier; });
    b.sync_command("shell_version", [](const AppHandle&, const Invoke&) -> Result { return std::string(shell_version); });
    // An unset or empty APPIMAGE variable gives null, which the page should read as an unknown
    // kind of install.
    b.sync_command("bundle_type", [](const AppHandle&, const Invoke&) -> Result {
        // An AppImage announces itself; other installs cannot be told apart at run time.
        if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return std::string("appimage");
        return nullptr;
    });
    b.sync_command("supports_multiple_windows", [](const AppHandle&, const Invoke&) -> Result { return true; });
    b.sync_command("register_listener", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto event = string_arg(invoke, "event");
        if (!event) return std::unexpected(event.error());
        // The counter is shared with the `listen` command of the event area, so ids from the two
        // commands come from one sequence.
        std::uint32_t id = app.next_listener++;
        app.app_listeners[*event].push_back(id);
        return id;
    });
    b.sync_command("remove_listener", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto event = string_arg(invoke, "event");
        if (!event) return std::unexpected(event.error());
        const auto& args = args_of(invoke);
        if (!args.contains("id") || !args["id"].is_number_unsigned()) return std::unexpected(std::string("missing listener `id`"));
        auto& ids = app.app_listeners[*event];
        // Erasing an id that is not in the list changes nothing and still succeeds, so removing
        // the same listener twice is harmless.
        std::erase(ids, args["id"].get<std::uint32_t>());
        return nullptr;
    });
    return *b.build();
}

// Builds the event commands. `listen` stores a PageListener holding a channel back to the calling
// webview, `unlisten` drops it, and the two emit commands pass the event to the application handle
// and return its failure, if there is one.
Plugin event_area(AppState& app) {
    PluginBuilder b = core_builder("event");
    b.sync_command("listen", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto event = string_arg(invoke, "event");
        if (!event) return std::unexpected(event.error());
        // The name is checked before anything is stored, so a refused name leaves no listener
        // behind and uses up no id.
        if (!valid_event_name(*event))
            return std::unexpected(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
        const auto& args = args_of(invoke);
        // A missing handler and one that does not parse both end as nullopt and share the refusal
        // below.
        auto handler = args.contains("handler") ? parse_channel_ref(args["handler"]) : std::nullopt;
        if (!handler) return std::unexpected(std::string("listen needs a channel `handler`"));
        // The target is optional and is read only from an object with a string `label`. Any other
        // shape leaves it empty and is not an error.
        std::optional<std::string> target;
        if (args.contains("target") && args["target"].is_object() && args["target"].contains("label") &&
            args["target"]["label"].is_string())
            target = args["target"]["label"].get<std::string>();
        // The channel is opened on the caller's own webview, so a page can register callbacks only
        // for itself. This fails if that webview has gone since the call was made.
        auto sender = app.handle().channel(invoke.caller.webview_label, *handler);
        if (!sender) return std::unexpected(std::string("the calling webview is gone"));
        std::uint32_t id = app.next_listener++;
        app.page_listeners.push_back({id, *event, invoke.caller.webview_label, target, *sender});
        return id;
    });
    b.sync_command("unlisten", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        const auto& args = args_of(invoke);
        if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
            return std::unexpected(std::string("unlisten needs an `eventId`"));
        auto id = args["eventId"].get<std::uint32_t>();
        // The id alone is not enough: the label must match too, so one webview cannot remove
        // another's listener by guessing its number. An id that matches nothing still succeeds.
        std::erase_if(app.page_listeners, [&](const PageListener& l) {
            return l.id == id && l.webview_label == invoke.caller.webview_label;
        });
        return nullptr;
    });
    b.sync_command("emit", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto event = string_arg(invoke, "event");
        if (!event) return std::unexpected(event.error());
        const auto& args = args_of(invoke);
        // An event without a payload is sent with JSON null, so emitting works with the event name
        // alone.
        auto done = app.handle().emit(*event, args.contains("payload") ? args["payload"] : nlohmann::json());
        if (!done) return std::unexpected(done.error());
        return nullptr;
    });
    b.sync_command("emit_to", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto event = string_arg(invoke, "event");
        if (!event) return std::unexpected(event.error());
        const auto& args = args_of(invoke);
        std::optional<std::string> label;
        if (args.contains("target")) {
            const auto& t = args["target"];
            // The target may be a plain label or an object with a `label`: `"main"` and `{"label":
            // "main"}` address the same one. Unlike in `listen`, a target without a usable label
            // is refused.
            if (t.is_string()) label = t.get<std::string>();
            else if (t.is_object() && t.contains("label") && t["label"].is_string()) label = t["label"].get<std::string>();
        }
        if (!label) return std::unexpected(std::string("emit_to needs a `target` label"));
        auto done = app.handle().emit_to(*label, *event, args.contains("payload") ? args["payload"] : nlohmann::json());
        if (!done) return std::unexpected(done.error());
        return nullptr;
    });
    return *b.build();
}

// ---- paths -----------------------------------------------------------------------------

std::optional<fs::path> base_directory(const AppState& app, std::string_view name) {
    // Maps a directory name to a path. The result is empty both for a name not listed here and for
    // a directory the system cannot supply, and resolve_directory reports the two with one
    // message. The directories are not created or checked for existence.
    const std::string& id = app.context.config.identifier;
    auto special = [](GUserDirectory d) -> std::optional<fs::path> {
        // GLib returns null for a user directory that is not set up. Its string is not ours to
        // free, so it is only copied into the path.
        const char* p = g_get_user_special_dir(d);
        if (!p) return std::nullopt;
        return fs::path(p);
    };
    if (name == "home") return fs::path(g_get_home_dir());
    if (name == "cache") return fs::path(g_get_user_cache_dir());
    if (name == "config") return fs::path(g_get_user_config_dir());
    if (name == "data" || name == "localData") return fs::path(g_get_user_data_dir());
    // The app-specific names are the user's base directory plus the configured identifier: with
    // the identifier `demo`, a cache directory of `/home/u/.cache` gives `/home/u/.cache/demo`.
    if (name == "appCache") return fs::path(g_get_user_cache_dir()) / id;
    if (name == "appConfig") return fs::path(g_get_user_config_dir()) / id;
    if (name == "appData" || name == "appLocalData") return fs::path(g_get_user_data_dir()) / id;
    if (name == "appLog") return fs::path(g_get_user_data_dir()) / id / "logs";
    if (name == "temp") return fs::temp_directory_path();
    if (name == "runtime") {
        const char* r = g_get_user_runtime_dir();
        return r ? std::optional<fs::path>(fs::path(r)) : std::nullopt;
    }
    if (name == "executable") {
        std::error_code ec;
        // The link names the running binary, so `/opt/demo/bin/demo` gives `/opt/demo/bin`
        // whatever the working directory is. The error_code form turns a failed read into an empty
        // result instead of an exception.
        auto exe = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::nullopt : std::optional<fs::path>(exe.parent_path());
    }
    if (name == "resource") {
        std::error_code ec;
        // Resources are looked for beside the binary, so this gives the same directory as
        // `executable`.
        auto exe = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::nullopt : std::optional<fs::path>(exe.parent_path());
    }
    if (name == "font") return fs::path(g_get_user_data_dir()) / "fonts";
    if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
    if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
    if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
    if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
    if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
    return std::nullopt;
}

// Reads the list as a whole: a single entry that is not a string fails the call, and no shortened
// list is returned. An empty list is valid.
std::expected<std::vector<std::string>, std::string> paths_arg(const Invoke& invoke) {
    const auto& args = args_of(invoke);
    if (!args.contains("paths") || !args["paths"].is_array()) return std::unexpected(std::string("missing `paths` list"));
    std::vector<std::string> out;
    for (const auto& p : args["paths"]) {
        if (!p.is_string()) return std::unexpected(std::string("every entry of `paths` must be a string"));
        out.push_back(p.get<std::string>());
    }
    return out;
}

std::string normalized(const fs::path& p) {
    // The clean-up works on the text alone: no file is looked at and no symbolic link is followed.
    // `/a/b/../c/` becomes `/a/c/`, then loses its last slash.
    std::string s = p.lexically_normal().string();
    // The length test keeps the root: `/` is one character long and would otherwise become empty
    // and then `.`.
    if (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s.empty() ? std::string(".") : s;
}

// Builds the path commands. Apart from finding the base, current and executable directories they
// work on text, so they also answer for paths that do not exist.
Plugin path_area(AppState& app) {
    PluginBuilder b = core_builder("path");
    b.sync_command("resolve_directory", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto directory = string_arg(invoke, "directory");
        if (!directory) return std::unexpected(directory.error());
        auto base = base_directory(app, *directory);
        if (!base) return std::unexpected("unknown or unavailable directory `" + *directory + "`");
        if (auto sub = optional_string(invoke, "path")) return normalized(*base / *sub);
        return normalized(*base);
    });
    b.sync_command("resolve", [](const AppHandle&, const Invoke& invoke) -> Result {
        auto paths = paths_arg(invoke);
        if (!paths) return std::unexpected(paths.error());
        // Starting from the working directory makes relative entries absolute. An empty list gives
        // the working directory itself.
        fs::path out = fs::current_path();
        for (const auto& p : *paths) out /= p;  // an absolute entry replaces what came before
        return normalized(out);
    });
    b.sync_command("normalize", [](const AppHandle&, const Invoke& invoke) -> Result {
        auto path = string_arg(invoke, "path");
        if (!path) return std::unexpected(path.error());
        return normalized(*path);
    });
    b.sync_command("join", [](const AppHandle&, const Invoke& invoke) -> Result {
        auto paths = paths_arg(invoke);
        if (!paths) return std::unexpected(paths.error());
        // Unlike `resolve`, this starts from an empty path, so relative input stays relative: `a`,
        // `..`, `b` gives `b`. An empty list gives `.`.
        fs::path out;
        for (const auto& p : *paths) out /= p;
        return normalized(out);
    });
    b.sync_command("dirname", [](const AppHandle&, const Invoke& invoke) -> Result {
        auto path = string_arg(invoke, "path");
        if (!path) return std::unexpected(path.error());
        fs::path p = fs::path(*path).lexically_normal();
        // A trailing slash leaves the path without a file name. Dropping it first makes `/a/b/`
        // answer `/a`, the same as `/a/b`; without this step the answer would be `/a/b`.
        if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();
        // The root is its own parent and a bare name such as `a` has none, so both are refused.
        if (!p.has_parent_path() || p.parent_path() == p) return std::unexpected("path `" + *path + "` has no parent");
        return p.parent_path().string();
    });
    b.sync_command("extname", [](const AppHandle&, const Invoke& invoke) -> Result {
        auto path = string_arg(invoke, "path");
        if (!path) return std::unexpected(path.error());
        auto ext = fs::path(*path).extension().string();
        // A name such as `.profile` has no extension by the library's rules and is refused. The
        // test also makes sure there is a dot for the substr below to drop: `a.tar.gz` gives `gz`.
        if (ext.empty()) return std::unexpected("path `" + *path + "` has no extension");
        return ext.substr(1);
    });
    b.sync_command("basename", [](const AppHandle&, const Invoke& invoke) -> Result {
        auto path = string_arg(invoke, "path");
        if (!path) return std::unexpected(path.error());
        fs::path p = fs::path(*path).lexically_normal();
        std::string name = p.filename().string();
        // `/a/b/` has an empty file name, so the name is taken from its parent path and becomes
        // `b`. For the root both are empty and the call is refused.
        if (name.empty() && p.has_parent_path()) name = p.parent_path().filename().string();
        if (name.empty()) return std::unexpected("path `" + *path + "` has no base name");
        // `ext` is compared as a plain suffix, dot included: `.txt` turns `note.txt` into `note`,
        // while `txt` leaves `note.`. A suffix that does not match is ignored.
        if (auto ext = optional_string(invoke, "ext"); ext && name.ends_with(*ext)) name.resize(name.size() - ext->size());
        return name;
    });
    b.sync_command("is_absolute", [](const AppHandle&, const Invoke& invoke) -> Result {
        auto path = string_arg(invoke, "path");
        if (!path) return std::unexpected(path.error());
        return fs::path(*path).is_absolute();
    });
    return *b.build();
}

// ---- images and resources -----------------------------------------------------------------

std::uint32_t add_resource(AppState& app, std::string kind, std::shared_ptr<void> item) {
    // Stores an item under a new id and returns the id for the page to use. The item and its kind
    // go into two maps under one lock, so other threads that take the lock see both or neither.
    std::lock_guard lock(app.resources.mutex);
    std::uint32_t rid = app.resources.next++;
    app.resources.items.emplace(rid, std::move(item));
    app.resources.kinds.emplace(rid, std::move(kind));
    return rid;
}

std::shared_ptr<Image> image_resource(AppState& app, std::uint32_t rid) {
    std::lock_guard lock(app.resources.mutex);
    auto it = app.resources.kinds.find(rid);
    // The kind is checked before the cast because a shared_ptr<void> no longer knows its type. An
    // unknown id and a resource of another kind both give null.
    if (it == app.resources.kinds.end() || it->second != "image") return nullptr;
    // `at` finds the item because both maps are changed together under the mutex. The returned
    // pointer shares ownership, so the image stays usable if the page closes the resource
    // meanwhile.
    return std::static_pointer_cast<Image>(app.resources.items.at(rid));
}

std::expected<Bytes, std::string> bytes_of(const Invoke& invoke, std::string_view key) {
    // A raw byte body is taken whole and `key` is not looked at. Otherwise the bytes come from a
    // JSON list under that key.
    if (const auto* raw = std::get_if<Bytes>(&invoke.body)) return *raw;
    const auto& args = args_of(invoke);
    if (!args.contains(key) || !args[key].is_array()) return std::unexpected(fmt::format("missing byte list `{}`", key));
    Bytes out;
    for (const auto& v : args[key]) {
        // The range is checked on the 64-bit value before the cast, since 256 would otherwise turn
        // into 0 without notice. One bad entry refuses the whole list.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255)
            return std::unexpected(fmt::format("`{}` must hold numbers from 0 to 255", key));
        out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
    }
    return out;
}

std::expected<std::shared_ptr<Image>, std::string> decode_image(GdkPixbuf* pixbuf) {
    // Either way `rgba` is a reference this function owns: an extra one on the input, or a new
    // pixbuf with an alpha channel. That lets one unref at the end serve both cases, while the
    // caller keeps its own reference.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? static_cast<GdkPixbuf*>(g_object_ref(pixbuf))
                                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    auto image = std::make_shared<Image>();
    image->width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    image->height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    // A pixbuf row may be padded, so rows are copied one by one and the padding is left out. With
    // a width of 10 and a stride of 48, 40 bytes are copied and 8 skipped.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* px = gdk_pixbuf_read_pixels(rgba);
    image->rgba.reserve(std::size_t(image->width) * image->height * 4);
    for (std::uint32_t y = 0; y < image->height; ++y)
        image->rgba.insert(image->rgba.end(), px + std::size_t(y) * stride, px + std::size_t(y) * stride + image->width * 4);
    g_object_unref(rgba);
    return image;
}

// Builds the image commands. Three of them create an Image by different routes and end in
// add_resource, returning an id; `rgba` and `size` take that id and read the image back. The image
// stays in the table until resources `close` removes it.
Plugin image_area(AppState& app) {
    PluginBuilder b = core_builder("image");
    b.sync_command("new", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto rgba = bytes_of(invoke, "rgba");
        if (!rgba) return std::unexpected(rgba.error());
        const auto& args = args_of(invoke);
        if (!args.contains("width") || !args.contains("height") || !args["width"].is_number_unsigned() ||
            !args["height"].is_number_unsigned())
            return std::unexpected(std::string("new needs `width` and `height`"));
        auto image = std::make_shared<Image>();
        image->width = args["width"].get<std::uint32_t>();
        image->height = args["height"].get<std::uint32_t>();
        // Four bytes are needed for each pixel, so an image of 2 by 3 must come with 24 bytes.
        if (rgba->size() != std::size_t(image->width) * image->height * 4)
            return std::unexpected(std::string("the RGBA data does not match the width and height"));
        image->rgba = std::move(*rgba);
        return add_resource(app, "image", image);
    });
    b.sync_command("from_bytes", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto bytes = bytes_of(invoke, "bytes");
        if (!bytes) return std::unexpected(bytes.error());
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* error = nullptr;
        // Closing the loader tells it that no more data follows, so truncated input shows up as an
        // error here. The pixbuf is asked for only after both steps succeed.
        bool ok = gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
        GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (!pixbuf) {
            // The message is copied first, because freeing the error frees its text too. A null
            // error means the loader finished without producing an image.
            std::string message = error ? error->message : "not an image";
            if (error) g_error_free(error);
            // A failed write skips the close in the chain above, so the loader is closed here
            // before it is released. The message is already saved, so no second error is
            // collected.
            if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
            g_object_unref(loader);
            return std::unexpected("failed to decode the image: " + message);
        }
        // The pixbuf belongs to the loader, so the pixels have to be copied out before the loader
        // is released.
        auto image = decode_image(pixbuf);
        g_object_unref(loader);
        if (!image) return std::unexpected(image.error());
        return add_resource(app, "image", *image);
    });
    b.sync_command("from_path", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto path = string_arg(invoke, "path");
        if (!path) return std::unexpected(path.error());
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path->c_str(), &error);
        if (!pixbuf) {
            std::string message = error ? error->message : "not an image";
            if (error) g_error_free(error);
            return std::unexpected("failed to read the image: " + message);
        }
        auto image = decode_image(pixbuf);
        // Here the pixbuf came with a reference of our own, unlike the loader's in `from_bytes`,
        // so it is released directly.
        g_object_unref(pixbuf);
        if (!image) return std::unexpected(image.error());
        return add_resource(app, "image", *image);
    });
    // Registered with `command` and not `sync_command`, because the answer is raw bytes sent
    // through the responder and not a JSON result. Each path through the body has to answer the
    // responder exactly once.
    b.command("rgba", [&app](const AppHandle&, Invoke&& invoke) {
        auto rid = rid_arg(invoke);
        if (!rid) return invoke.responder.reject(rid.error());
        auto image = image_resource(app, *rid);
        if (!image) return invoke.responder.reject(fmt::format("no image with resource id {}", *rid));
        invoke.responder.resolve_bytes(image->rgba);
    });
    b.sync_command("size", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto rid = rid_arg(invoke);
        if (!rid) return std::unexpected(rid.error());
        auto image = image_resource(app, *rid);
        if (!image) return std::unexpected(fmt::format("no image with resource id {}", *rid));
        return nlohmann::json{{"width", image->width}, {"height", image->height}};
    });
    return *b.build();
}

// Builds the command that releases a resource of whatever kind. Code already holding a shared
// pointer to the item can go on using it.
Plugin resources_area(AppState& app) {
    PluginBuilder b = core_builder("resources");
    b.sync_command("close", [&app](const AppHandle&, const Invoke& invoke) -> Result {
        auto rid = rid_arg(invoke);
        if (!rid) return std::unexpected(rid.error());
        // The lock covers both erasures, which keeps the two maps in step for image_resource.
        // Closing an id a second time finds no item and is refused.
        std::lock_guard lock(app.resources.mutex);
        if (!app.resources.items.erase(*rid)) return std::unexpected(fmt::format("no resource with id {}", *rid));
        app.resources.kinds.erase(*rid);
        return nullptr;
    });
    return *b.build();
}

// Builds an area whose listed commands do nothing but fail with `message`. Each command captures
// its own copy, since the parameter is gone by the time a page calls it.
Plugin refusing_area(std::string name, std::initializer_list<const char*> commands, std::string message) {
    PluginBuilder b = core_builder(std::move(name));
    for (const char* c : commands)
        b.sync_command(c, [message](const AppHandle&, const Invoke&) -> Result { return std::unexpected(message); });
    return *b.build();
}

} // namespace

void add_core_plugins(AppState& app) {
    // The core names are reserved for plugins; build them through a plain builder.
    auto add = [&](Plugin p) { app.core.emplace(p.name(), std::move(p)); };
    add(event_area(app));
    add(window_area(app));
    add(webview_area(app));
    add(app_area(app));
    add(path_area(app));
    add(image_area(app));
    add(resources_area(app));
    add(refusing_area("menu",
                      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                       "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                       "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                       "set_text", "text"},
                      "menus are not available in this shell"));
    add(refusing_area("tray",
                      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                       "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                       "set_visible"},
                      "the tray icon is not available in this shell"));
}

} // namespace webshell::detail
