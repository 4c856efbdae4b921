// Window operations: each posts its request for the GTK main thread; the few records a
// window keeps (size constraints, fullscreen mode, theme) and the size arithmetic.
#include "loop_shared.hpp"

#include "webshell/desktop/monitor.hpp"
#include "webshell/desktop/portal.hpp"

#include "core/log.hpp"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <cmath>
#include <limits>

namespace webshell::window {

// NaN gives 0 and values outside the range stop at its ends, because casting either to an integer
// is undefined in C++. Thus 2.5 gives 3, -2.5 gives -3 and 1e12 gives 2147483647.
std::int32_t round_to_i32(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);  // half away from zero
    if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// The same rules for the unsigned range: -3.7 and NaN give 0, infinity gives 4294967295.
std::uint32_t round_to_u32(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    if (r <= 0) return 0;
    return static_cast<std::uint32_t>(r);
}

// Physical pixels are divided by the scale, logical ones only rounded: 301 by 200 physical at
// scale 2 gives 151 by 100. scale must not be 0.
std::pair<std::int32_t, std::int32_t> to_logical(bool physical, double a, double b, double scale) {
    if (physical) return {round_to_i32(a / scale), round_to_i32(b / scale)};
    return {round_to_i32(a), round_to_i32(b)};
}

namespace {

// Used for a missing minimum and maximum. Both lie outside the integer ranges, so the rounding
// functions turn them into the limits of the target type.
constexpr double lowest = std::numeric_limits<double>::lowest();
constexpr double highest = std::numeric_limits<double>::max();

// Leaves the result unrounded; geometry_hints rounds once at the end.
double logical_bound(const std::optional<PixelUnit>& unit, double absent, int scale) {
    if (!unit) return absent;
    if (unit->kind == PixelUnit::Kind::logical) return unit->logical;
    return double(unit->physical) / double(scale);
}

// A missing bound goes through the same scaling and rounding: lowest ends as 0 and highest as
// 4294967295, even when the multiplication overflows to infinity. A logical 333 at scale 1.5 is
// 499.5 and becomes 500.
double physical_bound(const std::optional<PixelUnit>& unit, double absent, double scale) {
    double v = absent * scale;
    if (unit) v = unit->kind == PixelUnit::Kind::physical ? double(unit->physical) : unit->logical * scale;
    return double(round_to_u32(v));
}

} // namespace

// The size fields are filled whether or not a bound exists; the flags say which pair counts. With
// only a logical minimum width of 400, min_width is 400, min_height is -2147483648, both maxima
// are 2147483647, min_flag is true and max_flag false.
GeometryHints geometry_hints(const WindowSizeConstraints& c, int scale) {
    GeometryHints h;
    h.min_width = round_to_i32(logical_bound(c.min_width, lowest, scale));
    h.min_height = round_to_i32(logical_bound(c.min_height, lowest, scale));
    h.max_width = round_to_i32(logical_bound(c.max_width, highest, scale));
    h.max_height = round_to_i32(logical_bound(c.max_height, highest, scale));
    h.min_flag = c.min_width || c.min_height;
    h.max_flag = c.max_width || c.max_height;
    return h;
}

// Works in physical pixels throughout, so bounds and size may come in different units. Logical 400
// by 300 at scale 2 with a physical minimum width of 1000 gives 1000 by 600. The maximum is
// applied last and wins over a larger minimum.
PhysicalSize WindowSizeConstraints::clamp(SizeArg desired, double scale) const {
    const double min_w = physical_bound(min_width, lowest, scale);
    const double min_h = physical_bound(min_height, lowest, scale);
    const double max_w = physical_bound(max_width, highest, scale);
    const double max_h = physical_bound(max_height, highest, scale);
    const double w = desired.physical ? desired.width : desired.width * scale;
    const double h = desired.physical ? desired.height : desired.height * scale;
    return {round_to_u32(std::min(std::max(w, min_w), max_w)), round_to_u32(std::min(std::max(h, min_h), max_h))};
}

// Indexed by the enum's value without a check, so the order must follow CursorIcon. Too many names
// would fail to compile; too few would leave empty views at the end.
std::string_view cursor_name(CursorIcon icon) {
    static constexpr std::string_view names[cursor_icon_count] = {
        "default", "crosshair", "pointer", "arrow", "move", "text", "wait", "help", "progress", "not-allowed",
        "context-menu", "cell", "vertical-text", "alias", "copy", "no-drop", "grab", "grabbing", "all-scroll",
        "zoom-in", "zoom-out", "e-resize", "n-resize", "ne-resize", "nw-resize", "s-resize", "se-resize",
        "sw-resize", "w-resize", "ew-resize", "ns-resize", "nesw-resize", "nwse-resize", "col-resize", "row-resize",
    };
    return names[static_cast<std::size_t>(icon)];
}

// ---- operations ---------------------------------------------------------------------------

void Window::post(WindowId id, WindowRequest request, std::string_view words) const {
    // Callers learn nothing of a failed send: it is only logged, with words naming the request. A
    // successful send means the request was handed over, not that GTK has applied it.
    if (auto sent = m_sender.send({id, std::move(request)}); !sent)
        core::log::warn(log_target, "Fail to send " + std::string(words) + " request: " + sent.error());
}

void Window::set_title(std::string_view title) const {
    // GTK takes a NUL-terminated text: the copy stops at an embedded NUL.
    post(m_id, req::Title{std::string(title.substr(0, title.find('\0')))}, "title");
}
// The unit travels with the value; no conversion happens on this side.
void Window::set_outer_position(PositionArg position) const { post(m_id, req::Position{position}, "position"); }
void Window::set_inner_size(SizeArg size) const { post(m_id, req::Size{size}, "size"); }

namespace {

// No size gives two empty bounds, which lifts the limit. Physical sizes are rounded to whole
// pixels, logical ones keep their fraction.
std::pair<std::optional<PixelUnit>, std::optional<PixelUnit>> units_of(const std::optional<SizeArg>& size) {
    if (!size) return {};
    if (size->physical)
        return {PixelUnit::of_physical(round_to_i32(size->width)), PixelUnit::of_physical(round_to_i32(size->height))};
    return {PixelUnit::of_logical(size->width), PixelUnit::of_logical(size->height)};
}

} // namespace

// Replaces only the minimum pair in the record but posts the whole record, so a maximum set
// earlier stays in force. set_max_inner_size mirrors this.
void Window::set_min_inner_size(std::optional<SizeArg> size) {
    std::tie(m_constraints.min_width, m_constraints.min_height) = units_of(size);
    post(m_id, req::SizeConstraints{m_constraints}, "size constraint");
}
void Window::set_max_inner_size(std::optional<SizeArg> size) {
    std::tie(m_constraints.max_width, m_constraints.max_height) = units_of(size);
    post(m_id, req::SizeConstraints{m_constraints}, "size constraint");
}
// Replaces all four bounds, including those left by the two setters above.
void Window::set_inner_size_constraints(WindowSizeConstraints constraints) {
    m_constraints = constraints;
    post(m_id, req::SizeConstraints{m_constraints}, "size constraint");
}
void Window::set_visible(bool visible) const { post(m_id, req::Visible{visible}, "visible"); }
void Window::set_focus() const {
    // Nothing is posted for a window that already has the focus or is hidden. Visibility is read
    // from the widget directly, so this call belongs on the GTK main thread.
    if (*m_has_focus || !gtk_widget_get_visible(GTK_WIDGET(m_window))) return;
    post(m_id, req::Focus{}, "focus");
}
void Window::set_resizable(bool resizable) const { post(m_id, req::Resizable{resizable}, "resizable"); }
void Window::set_closable(bool closable) const { post(m_id, req::Closable{closable}, "closable"); }
void Window::set_minimized(bool minimized) const { post(m_id, req::Minimized{minimized}, "minimized"); }
// Whether the window is resizable is read now and travels with the request, so the dispatcher gets
// the state at the time of the call. Like set_focus, this touches GTK directly.
void Window::set_maximized(bool maximized) const {
    post(m_id, req::Maximized{maximized, bool(gtk_window_get_resizable(m_window))}, "maximized");
}
void Window::drag_window() const { post(m_id, req::DragWindow{}, "drag window"); }
void Window::drag_resize_window(ResizeDirection direction) const {
    post(m_id, req::DragResizeWindow{direction}, "drag resize window");
}
// Recorded before the post, so the record holds the wanted mode even if sending fails or GTK has
// not acted yet.
void Window::set_fullscreen(std::optional<Fullscreen> mode) {
    m_fullscreen = mode;
    post(m_id, req::SetFullscreen{mode}, "fullscreen");
}
void Window::set_decorations(bool decorations) const { post(m_id, req::Decorations{decorations}, "decorations"); }
void Window::set_always_on_bottom(bool value) const { post(m_id, req::AlwaysOnBottom{value}, "always on bottom"); }
void Window::set_always_on_top(bool value) const { post(m_id, req::AlwaysOnTop{value}, "always on top"); }
// A null pointer in the request tells that no icon was given.
void Window::set_window_icon(std::optional<icon::PlatformIcon> icon) const {
    std::shared_ptr<icon::PlatformIcon> boxed;
    if (icon) boxed = std::make_shared<icon::PlatformIcon>(std::move(*icon));
    post(m_id, req::WindowIcon{std::move(boxed)}, "window icon");
}
void Window::request_user_attention(std::optional<UserAttentionType> kind) const {
    post(m_id, req::UserAttention{kind}, "user attention");
}
void Window::set_skip_taskbar(bool skip) const { post(m_id, req::SetSkipTaskbar{skip}, "skip taskbar"); }
void Window::set_cursor_icon(std::optional<CursorIcon> icon) const { post(m_id, req::CursorIconReq{icon}, "cursor icon"); }
// Shares the request of set_cursor_icon: hiding sends no icon, showing sends Default. Showing the
// cursor again therefore does not bring back an icon set earlier, and set_cursor_icon without an
// icon sends the same request as hiding.
void Window::set_cursor_visible(bool visible) const {
    post(m_id, req::CursorIconReq{visible ? std::optional(CursorIcon::Default) : std::nullopt}, "cursor visibility");
}
void Window::set_cursor_position(PositionArg position) const {
    post(m_id, req::CursorPosition{position}, "cursor position");
}
void Window::set_ignore_cursor_events(bool ignore) const {
    post(m_id, req::CursorIgnoreEvents{ignore}, "ignore cursor events");
}
void Window::set_visible_on_all_workspaces(bool value) const {
    post(m_id, req::SetVisibleOnAllWorkspaces{value}, "visible on all workspaces");
}
// Takes along the window's own CSS provider, which create makes as its last step.
void Window::set_background_color(std::optional<Colour> colour) const {
    post(m_id, req::BackgroundColor{m_css, colour}, "background color");
}
// Progress, badge and theme go to the reserved id instead of this window's, and are applied apart
// from the requests on a GTK window.
void Window::set_progress_bar(ProgressState state) const {
    post(reserved_id, req::ProgressBarState{std::move(state)}, "update progress bar");
}
void Window::set_badge_count(std::optional<std::int64_t> count, std::optional<std::string> desktop_filename) const {
    post(reserved_id, req::BadgeCount{count, std::move(desktop_filename)}, "update badge count");
}
// Without a theme the record is cleared, and theme() goes back to asking the portal.
void Window::set_theme(std::optional<Theme> theme) {
    m_theme = theme;
    post(reserved_id, req::SetTheme{theme}, "set theme");
}
// Goes straight to the event sink instead of through the request sender. A missing loop or sink
// makes it a no-op.
void Window::request_redraw() const {
    if (!m_loop || !m_loop->sinks.redraw) return;
    if (auto sent = m_loop->sinks.redraw(m_id); !sent)
        core::log::warn(log_target, "Failed to send redraw event to event channel: " + sent.error());
}

// The recorded theme wins; without one, each call makes a blocking portal read, and a failed read
// counts as light.
Theme Window::theme() const {
    if (m_theme) return *m_theme;
    if (auto read = portal::theme()) return *read;
    return Theme::light;
}

// GTK returns null for a window without a title, and it owns the text it does return, hence the
// copy.
std::string Window::title() const {
    const char* title = gtk_window_get_title(m_window);
    return title ? title : "";
}

// Gives back the references taken in create. This alone does not close the window, since GTK keeps
// its own reference to a toplevel until it is destroyed.
Window::~Window() {
    if (m_css) g_object_unref(m_css);
    if (m_window) g_object_unref(m_window);
}

// ---- creation -------------------------------------------------------------------------------

std::shared_ptr<Window> Window::create(EventLoop& loop, WindowAttributes attrs) {
    // Calls GTK directly, so it must run on the GTK main thread, once the application has started
    // up and can take windows.
    auto shared = loop.shared();
    std::shared_ptr<Window> w(new Window());
    w->m_loop = shared;
    w->m_sender = shared->sender;

    // 1. The application window; its id names it from now on.
    GtkWidget* widget = gtk_application_window_new(shared->app);
    GtkWindow* window = GTK_WINDOW(widget);
    // A strong reference held until ~Window, so m_window stays a valid pointer even after the
    // widget has been destroyed.
    w->m_window = GTK_WINDOW(g_object_ref_sink(widget));
    // Has to be set before the wire-up request below, which is addressed to it.
    w->m_id = gtk_application_window_get_id(GTK_APPLICATION_WINDOW(widget));

    // 2. The header bar on Wayland.
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (GDK_IS_WAYLAND_DISPLAY(display)) WlHeader::setup(window, attrs.title);

    // 3. The attributes.
    const int scale = gtk_widget_get_scale_factor(widget);
    // GTK's default size is in logical pixels, so 1600 by 1200 physical at scale 2 becomes 800 by
    // 600.
    if (attrs.inner_size) {
        auto [width, height] = to_logical(attrs.inner_size->physical, attrs.inner_size->width, attrs.inner_size->height, scale);
        gtk_window_set_default_size(window, width, height);
    }
    gtk_window_set_resizable(window, attrs.resizable);
    gtk_window_set_deletable(window, attrs.closable);
    {
        // A separate minimum or maximum size overrides its pair in the general constraints as a
        // whole, width and height together. The merged result is the record that later setters
        // start from.
        WindowSizeConstraints c = attrs.inner_size_constraints;
        if (attrs.min_inner_size) std::tie(c.min_width, c.min_height) = units_of(attrs.min_inner_size);
        if (attrs.max_inner_size) std::tie(c.max_width, c.max_height) = units_of(attrs.max_inner_size);
        w->m_constraints = c;
        GeometryHints h = geometry_hints(c, scale);
        // Without any bound no hints are set. Otherwise GDK reads only the flagged pairs, so the
        // filler values of an unflagged pair have no effect.
        if (h.min_flag || h.max_flag) {
            GdkGeometry g{};
            g.min_width = h.min_width;
            g.min_height = h.min_height;
            g.max_width = h.max_width;
            g.max_height = h.max_height;
            gtk_window_set_geometry_hints(window, nullptr, &g,
                                          GdkWindowHints((h.min_flag ? GDK_HINT_MIN_SIZE : 0) | (h.max_flag ? GDK_HINT_MAX_SIZE : 0)));
        }
    }
    if (attrs.position) {
        auto [x, y] = to_logical(attrs.position->physical, attrs.position->x, attrs.position->y, scale);
        gtk_window_move(window, x, y);
    }
    gtk_window_set_title(window, attrs.title.substr(0, attrs.title.find('\0')).c_str());
    // Only the borderless kind acts here; another kind is just recorded. Without a monitor GTK
    // picks the one the window is on, and for a given monitor without an index on this display the
    // call is left out.
    if (attrs.fullscreen) {
        w->m_fullscreen = attrs.fullscreen;
        if (attrs.fullscreen->kind == Fullscreen::Kind::borderless) {
            if (attrs.fullscreen->monitor) {
                if (auto index = monitor::index_of(display, attrs.fullscreen->monitor->monitor))
                    gtk_window_fullscreen_on_monitor(window, gtk_widget_get_screen(widget), *index);
            } else {
                gtk_window_fullscreen(window);
            }
        }
    }
    if (attrs.maximized) gtk_window_maximize(window);
    gtk_window_set_focus_on_map(window, attrs.focused);
    // The visual must be chosen before the widget is realized, hence before it is shown. On a
    // screen without an RGBA visual the default one stays, but the widget still becomes
    // app-paintable.
    if (attrs.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
    }
    gtk_window_set_decorated(window, attrs.decorations);
    gtk_window_set_keep_below(window, attrs.always_on_bottom);
    gtk_window_set_keep_above(window, attrs.always_on_top);
    if (attrs.visible_on_all_workspaces) gtk_window_stick(window);

    // 4. The desktop's colour scheme, recorded as the window's theme.
    if (auto read = portal::theme()) {
        // These settings are shared by the windows on the default screen, so this affects more
        // than the new window. If the portal read fails, neither they nor m_theme change, and
        // theme() asks again later.
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(*read == Theme::dark), nullptr);
        w->m_theme = *read;
    }

    // 5. Shown or hidden.
    if (attrs.visible) gtk_widget_show_all(widget);
    else gtk_widget_hide(widget);

    // 6. The window's event handlers, connected by the dispatcher.
    w->post(w->m_id, req::WireUpEvents{attrs.transparent, attrs.fullscreen.has_value(), true, w->m_has_focus},
            "wire up events");

    // 7. The cells.
    w->m_cells = setup_signals(window, &attrs);

    // 8. The icon.
    if (attrs.window_icon)
        if (GdkPixbuf* pixbuf = icon::to_pixbuf(std::move(*attrs.window_icon))) {
            gtk_window_set_icon(window, pixbuf);
            // The window holds its own reference to the icon; this drops the one that came from
            // to_pixbuf.
            g_object_unref(pixbuf);
        }

    // 9. The CSS provider of the background colour.
    w->m_css = gtk_css_provider_new();
    // The provider is attached to nothing yet; set_background_color passes it on. The event
    // handlers may still be missing when the caller gets the window, as their request has only
    // been posted.
    return w;
}

} // namespace webshell::window
