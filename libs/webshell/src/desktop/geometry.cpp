// Window geometry and state: cells that GTK's handlers keep on the main thread, the
// queries answered from them, monitors, the native handle and the Wayland header bar.
#include "loop_shared.hpp"

#include "webshell/desktop/monitor.hpp"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <cmath>

namespace webshell::window {

namespace {

// One heap holder per signal connection. It lets GTK's untyped user data own a share of the cells,
// so a handler can still write to them whatever the other holders do.
struct CellData {
    std::shared_ptr<Cells> cells;
};

// GLib runs this once per connection, when the closure is finalised after a disconnect or the
// window's destruction. It drops only that connection's share of the cells.
void free_cell_data(gpointer data, GClosure*) { delete static_cast<CellData*>(data); }

// Stores the event's own numbers as the inner geometry and asks GDK for the frame, which counts
// the window manager's decorations, as the outer one. All are in GDK's logical pixels; scaling
// waits until a query reads them.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
    Cells& c = *static_cast<CellData*>(data)->cells;
    c.inner_position = {e->x, e->y};
    c.inner_size = {e->width, e->height};
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        c.outer_position = {frame.x, frame.y};
        c.outer_size = {frame.width, frame.height};
    } else {
        // With no GdkWindow there is no frame to measure, so outer equals inner.
        c.outer_position = c.inner_position;
        c.outer_size = c.inner_size;
    }
    // FALSE lets the event go on to other handlers and to GTK's own.
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    Cells& c = *static_cast<CellData*>(data)->cells;
    const unsigned state = e->new_window_state;
    // The new state is a full set of flags, so each event rewrites all three cells: a state of 36
    // (4 + 32) means maximized and above, and clears minimized.
    c.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;   // 1 << 2
    c.minimized = state & GDK_WINDOW_STATE_ICONIFIED;   // 1 << 1
    c.always_on_top = state & GDK_WINDOW_STATE_ABOVE;   // 1 << 5
    return FALSE;
}

// The signal carries no value, so the factor is read back from the widget.
void on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
    static_cast<CellData*>(data)->cells->scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(object));
}

template <class F>
void connect_cells(GtkWindow* window, const char* signal, F callback, const std::shared_ptr<Cells>& cells) {
    // G_CALLBACK erases the handler's type, so the compiler cannot check it: its parameters must
    // match those of the named signal.
    g_signal_connect_data(window, signal, G_CALLBACK(callback), new CellData{cells}, free_cell_data, GConnectFlags(0));
}

// Turns logical into physical pixels: (10, 20) at scale 2 gives (20, 40). The product is taken in
// double because a large coordinate times the scale could overflow a 32-bit int.
PhysicalPosition scaled_position(std::pair<std::int32_t, std::int32_t> p, int scale) {
    return {round_to_i32(double(p.first) * scale), round_to_i32(double(p.second) * scale)};
}

PhysicalSize scaled_size(std::pair<std::int32_t, std::int32_t> s, int scale) {
    return {round_to_u32(double(s.first) * scale), round_to_u32(double(s.second) * scale)};
}

} // namespace

// Fills the cells from the window's present state before connecting the handlers, so that queries
// have an answer before the first event arrives. The returned cells are the same ones the handlers
// write to.
std::shared_ptr<Cells> Window::setup_signals(GtkWindow* window, const WindowAttributes* attributes) {
    auto cells = std::make_shared<Cells>();
    GtkWidget* widget = GTK_WIDGET(window);
    cells->scale_factor = gtk_widget_get_scale_factor(widget);
    gtk_window_get_position(window, &cells->inner_position.first, &cells->inner_position.second);
    cells->outer_position = cells->inner_position;
    // Only a realized widget has a GdkWindow; until then the outer position stays a copy of the
    // inner one.
    if (GdkWindow* gdk = gtk_widget_get_window(widget))
        gdk_window_get_root_origin(gdk, &cells->outer_position.first, &cells->outer_position.second);
    gtk_window_get_size(window, &cells->inner_size.first, &cells->inner_size.second);
    cells->outer_size = cells->inner_size;
    cells->maximized = gtk_window_is_maximized(window);
    // Assumed until the first window-state-event reports the real flag.
    cells->minimized = false;
    // A null attributes pointer is allowed and counts as not on top.
    cells->always_on_top = attributes ? attributes->always_on_top : false;

    connect_cells(window, "configure-event", on_configure, cells);
    connect_cells(window, "window-state-event", on_window_state, cells);
    connect_cells(window, "notify::scale-factor", on_scale_factor, cells);
    return cells;
}

// The scale is applied on each read, so a changed factor shows at once in all four geometry
// queries without rewriting the stored values.
PhysicalPosition Window::inner_position() const { return scaled_position(m_cells->inner_position, m_cells->scale_factor); }
PhysicalPosition Window::outer_position() const { return scaled_position(m_cells->outer_position, m_cells->scale_factor); }
PhysicalSize Window::inner_size() const { return scaled_size(m_cells->inner_size, m_cells->scale_factor); }
PhysicalSize Window::outer_size() const { return scaled_size(m_cells->outer_size, m_cells->scale_factor); }
double Window::scale_factor() const { return double(m_cells->scale_factor); }
bool Window::is_maximized() const { return m_cells->maximized; }
bool Window::is_minimized() const { return m_cells->minimized; }
bool Window::is_always_on_top() const { return m_cells->always_on_top; }

// Falls back to the primary monitor when the window is not realized yet or GDK names no monitor
// for it.
std::optional<MonitorHandle> Window::current_monitor() const {
    GtkWidget* widget = GTK_WIDGET(m_window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (GdkWindow* gdk = gtk_widget_get_window(widget))
        if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk)) return MonitorHandle{m};
    return primary_monitor();
}

// GDK may know no primary monitor, so callers must handle an empty result.
std::optional<MonitorHandle> Window::primary_monitor() const {
    if (GdkMonitor* m = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(m_window))))
        return MonitorHandle{m};
    return std::nullopt;
}

// Needs a realized window, and gives an error before that or on a backend other than Wayland and
// X11. The surface or id still belongs to GDK and is valid only as long as the GdkWindow.
std::expected<WindowHandle, HandleError> Window::window_handle() const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (!gdk) return std::unexpected(HandleError{});
    WindowHandle h;
    if (GDK_IS_WAYLAND_DISPLAY(gdk_window_get_display(gdk))) {
        h.kind = WindowHandle::Kind::wayland;
        h.wayland_surface = gdk_wayland_window_get_wl_surface(gdk);
    } else if (GDK_IS_X11_WINDOW(gdk)) {
        h.kind = WindowHandle::Kind::xlib;
        h.xlib_window = gdk_x11_window_get_xid(gdk);
    } else {
        return std::unexpected(HandleError{});
    }
    return h;
}

// ---- the header bar on Wayland ------------------------------------------------------------

namespace {

// The colon parts the left side of the bar from the right; the two layouts differ only in the
// maximize button.
constexpr const char* layout_with_maximize = "menu:minimize,maximize,close";
constexpr const char* layout_without_maximize = "menu:minimize,close";

void on_resizable(GObject* object, GParamSpec*, gpointer data) {
    auto* weak = static_cast<GWeakRef*>(data);
    // Getting the weak reference yields a strong one, or null once the header is gone; the strong
    // one must be released below.
    if (GObject* header = static_cast<GObject*>(g_weak_ref_get(weak))) {
        const bool resizable = gtk_window_get_resizable(GTK_WINDOW(object));
        g_object_set(header, "decoration-layout", resizable ? layout_with_maximize : layout_without_maximize, nullptr);
        g_object_unref(header);
    }
}

void free_weak(gpointer data, GClosure*) {
    auto* weak = static_cast<GWeakRef*>(data);
    // GObject keeps track of the weak reference's address, so it must be cleared before its memory
    // is freed.
    g_weak_ref_clear(weak);
    delete weak;
}

} // namespace

void WlHeader::setup(GtkWindow* window, std::string_view title) {
    // GTK takes a C string, so the title is cut at its first NUL; without one, find gives npos and
    // the whole title is kept.
    const std::string text(title.substr(0, title.find('\0')));
    GtkWidget* header = GTK_WIDGET(g_object_new(gtk_header_bar_get_type(), "show-close-button", TRUE,
                                                "decoration-layout", layout_with_maximize, "title", text.c_str(),
                                                nullptr));
    GtkWidget* box = gtk_event_box_new();
    // Puts the box's event window above the header, so pointer events reach the box first.
    gtk_event_box_set_above_child(GTK_EVENT_BOX(box), TRUE);
    gtk_widget_set_visible(box, TRUE);
    gtk_widget_set_can_focus(box, FALSE);
    gtk_container_add(GTK_CONTAINER(box), header);
    // Should happen before the window is shown, since GTK may not be able to swap the title bar
    // afterwards.
    gtk_window_set_titlebar(window, box);
    // Lives on the heap because a GWeakRef must not move. It does not keep the header alive, and
    // free_weak deletes it with the connection.
    auto* weak = new GWeakRef;
    g_weak_ref_init(weak, header);
    g_signal_connect_data(window, "notify::resizable", G_CALLBACK(on_resizable), weak, free_weak, GConnectFlags(0));
}

} // namespace webshell::window

namespace webshell::monitor {

// Compares pointers, so the monitor must be the object this display hands out. A null argument or
// a monitor no longer listed gives no index.
std::optional<int> index_of(GdkDisplay* display, GdkMonitor* monitor) {
    if (!display || !monitor) return std::nullopt;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (gdk_display_get_monitor(display, i) == monitor) return i;
    return std::nullopt;
}

std::optional<window::MonitorHandle> from_point(GdkDisplay* display, double x, double y) {
    if (!display) return std::nullopt;
    // Fractions are cut toward zero: 10.9 becomes 10 and -0.5 becomes 0. GDK picks a nearby
    // monitor when the point lies on none.
    GdkMonitor* found = gdk_display_get_monitor_at_point(display, window::round_to_i32(std::trunc(x)),
                                                         window::round_to_i32(std::trunc(y)));
    if (!found) return std::nullopt;
    GdkRectangle want{};
    gdk_monitor_get_geometry(found, &want);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        // Matches by rectangle, so of mirrored monitors with equal geometry the one with the
        // lowest index is returned.
        if (gdk_rectangle_equal(&g, &want)) return window::MonitorHandle{m};
    }
    return std::nullopt;
}

} // namespace webshell::monitor
