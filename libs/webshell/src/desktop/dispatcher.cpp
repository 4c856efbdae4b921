// The request dispatcher: one source on the GTK main thread's default context that takes
// the posted requests in order and carries each out on the GTK window with that id; the
// event loop it belongs to; and the handlers the wire-up request connects.
#include "loop_shared.hpp"

#include "webshell/desktop/monitor.hpp"
#include "webshell/desktop/portal.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

namespace webshell::window {

void send_event(LoopShared& loop, WindowId id, WindowEvent event, std::string_view failure_prefix) {
    if (!loop.sinks.window_event) return;
    if (auto sent = loop.sinks.window_event(id, std::move(event)); !sent)
        core::log::warn(log_target, std::string(failure_prefix) + sent.error());
}

namespace {

// ---- effects ---------------------------------------------------------------------------------

GdkDevice* default_pointer(GtkWidget* widget) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

GdkWindowEdge edge_of(ResizeDirection d) {
    switch (d) {
    case ResizeDirection::east: return GDK_WINDOW_EDGE_EAST;
    case ResizeDirection::north: return GDK_WINDOW_EDGE_NORTH;
    case ResizeDirection::north_east: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeDirection::north_west: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeDirection::south: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeDirection::south_east: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeDirection::south_west: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeDirection::west: return GDK_WINDOW_EDGE_WEST;
    }
    return GDK_WINDOW_EDGE_EAST;
}

struct MaximizeSteps {
    GtkWindow* window;  // one reference held
    bool resizable;
    int step = 0;
};

// One step per idle pass: resizable, maximize, the resizable setting of the request.
gboolean maximize_step(gpointer data) {
    auto* steps = static_cast<MaximizeSteps*>(data);
    switch (steps->step++) {
    case 0: gtk_window_set_resizable(steps->window, TRUE); return G_SOURCE_CONTINUE;
    case 1: gtk_window_maximize(steps->window); return G_SOURCE_CONTINUE;
    default: gtk_window_set_resizable(steps->window, steps->resizable); return G_SOURCE_REMOVE;
    }
}

void free_maximize_steps(gpointer data) {
    auto* steps = static_cast<MaximizeSteps*>(data);
    g_object_unref(steps->window);
    delete steps;
}

struct BackgroundData {
    bool present = false;
    Colour colour;
};

std::string background_css(const Colour& c) {
    return fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, double(c.a) / 255.0);
}

void connect_wire_up(LoopShared& loop, GtkWindow* window, const req::WireUpEvents& wire);

struct Apply {
    LoopShared& loop;
    GtkWindow* window;
    GtkWidget* widget() const { return GTK_WIDGET(window); }
    int scale() const { return gtk_widget_get_scale_factor(widget()); }

    void operator()(req::Title& r) const { gtk_window_set_title(window, r.text.c_str()); }
    void operator()(req::Position& r) const {
        auto [x, y] = to_logical(r.position.physical, r.position.x, r.position.y, scale());
        gtk_window_move(window, x, y);
    }
    void operator()(req::Size& r) const {
        auto [w, h] = to_logical(r.size.physical, r.size.width, r.size.height, scale());
        gtk_window_resize(window, w, h);
    }
    void operator()(req::SizeConstraints& r) const {
        GeometryHints h = geometry_hints(r.constraints, scale());
        GdkGeometry g{};
        g.min_width = h.min_width;
        g.min_height = h.min_height;
        g.max_width = h.max_width;
        g.max_height = h.max_height;
        gtk_window_set_geometry_hints(window, nullptr, &g,
                                      GdkWindowHints((h.min_flag ? GDK_HINT_MIN_SIZE : 0) | (h.max_flag ? GDK_HINT_MAX_SIZE : 0)));
    }
    void operator()(req::Visible& r) const {
        if (r.visible) gtk_widget_show_all(widget());
        else gtk_widget_hide(widget());
    }
    void operator()(req::Focus&) const { gtk_window_present_with_time(window, 0); }
    void operator()(req::Resizable& r) const { gtk_window_set_resizable(window, r.resizable); }
    void operator()(req::Closable& r) const { gtk_window_set_deletable(window, r.closable); }
    void operator()(req::Minimized& r) const {
        if (r.minimized) gtk_window_iconify(window);
        else gtk_window_deiconify(window);
    }
    void operator()(req::Maximized& r) const {
        if (!r.maximized) {
            gtk_window_unmaximize(window);
            return;
        }
        auto* steps = new MaximizeSteps{GTK_WINDOW(g_object_ref(window)), r.resizable};
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, maximize_step, steps, free_maximize_steps);
    }
    void operator()(req::DragWindow&) const {
        GdkDevice* pointer = default_pointer(widget());
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window, 1, x, y, 0);
    }
    void operator()(req::DragResizeWindow& r) const {
        GdkDevice* pointer = default_pointer(widget());
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_resize_drag(window, edge_of(r.direction), 1, x, y, 0);
    }
    void operator()(req::SetFullscreen& r) const {
        if (!r.mode) {
            gtk_window_unfullscreen(window);
            return;
        }
        if (r.mode->kind == Fullscreen::Kind::exclusive) return;  // recorded only
        if (r.mode->monitor) {
            GdkDisplay* display = gtk_widget_get_display(widget());
            if (auto index = monitor::index_of(display, r.mode->monitor->monitor))
                gtk_window_fullscreen_on_monitor(window, gtk_widget_get_screen(widget()), *index);
            return;
        }
        gtk_window_fullscreen(window);
    }
    void operator()(req::Decorations& r) const { gtk_window_set_decorated(window, r.decorations); }
    void operator()(req::AlwaysOnBottom& r) const { gtk_window_set_keep_below(window, r.value); }
    void operator()(req::AlwaysOnTop& r) const { gtk_window_set_keep_above(window, r.value); }
    void operator()(req::WindowIcon& r) const {
        if (!r.icon) return;
        if (GdkPixbuf* pixbuf = icon::to_pixbuf(std::move(*r.icon))) {
            gtk_window_set_icon(window, pixbuf);
            g_object_unref(pixbuf);
        }
    }
    void operator()(req::UserAttention& r) const { gtk_window_set_urgency_hint(window, r.kind.has_value()); }
    void operator()(req::SetSkipTaskbar& r) const {
        gtk_window_set_skip_taskbar_hint(window, r.skip);
        gtk_window_set_skip_pager_hint(window, r.skip);
    }
    void operator()(req::CursorIconReq& r) const {
        GdkWindow* gdk = gtk_widget_get_window(widget());
        if (!gdk) return;
        GdkDisplay* display = gtk_widget_get_display(widget());
        GdkCursor* cursor = r.icon ? gdk_cursor_new_from_name(display, std::string(cursor_name(*r.icon)).c_str())
                                   : gdk_cursor_new_for_display(display, GDK_BLANK_CURSOR);
        gdk_window_set_cursor(gdk, cursor);  // nullptr: the default cursor
        if (cursor) g_object_unref(cursor);
    }
    void operator()(req::CursorPosition& r) const {
        GdkDevice* pointer = default_pointer(widget());
        GdkScreen* screen = gtk_widget_get_screen(widget());
        if (!pointer || !screen) return;
        int wx = 0, wy = 0;
        gtk_window_get_position(window, &wx, &wy);
        auto [x, y] = to_logical(r.position.physical, r.position.x, r.position.y, scale());
        gdk_device_warp(pointer, screen, round_to_i32(double(wx) + x), round_to_i32(double(wy) + y));
    }
    void operator()(req::CursorIgnoreEvents& r) const {
        if (r.ignore) {
            GdkWindow* gdk = gtk_widget_get_window(widget());
            if (!gdk) return;
            cairo_rectangle_int_t rect{0, 0, 1, 1};
            cairo_region_t* region = cairo_region_create_rectangle(&rect);
            gdk_window_input_shape_combine_region(gdk, region, 0, 0);
            cairo_region_destroy(region);
        } else {
            gtk_widget_input_shape_combine_region(widget(), nullptr);
        }
    }
    void operator()(req::SetVisibleOnAllWorkspaces& r) const {
        if (r.value) gtk_window_stick(window);
        else gtk_window_unstick(window);
    }
    void operator()(req::BackgroundColor& r) const {
        auto* data = new BackgroundData{r.colour.has_value(), r.colour.value_or(Colour{})};
        g_object_set_data_full(G_OBJECT(window), "background_color", data,
                               [](gpointer p) { delete static_cast<BackgroundData*>(p); });
        GtkStyleContext* style = gtk_widget_get_style_context(widget());
        gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(r.provider));
        if (!r.colour) return;
        const std::string css = background_css(*r.colour);
        gtk_css_provider_load_from_data(r.provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(r.provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    void operator()(req::WireUpEvents& r) const { connect_wire_up(loop, window, r); }
    // Reserved-id kinds never reach a real window.
    void operator()(req::ProgressBarState&) const {}
    void operator()(req::BadgeCount&) const {}
    void operator()(req::SetTheme&) const {}
};

// ---- wire-up handlers ------------------------------------------------------------------------

struct Handlers {
    std::weak_ptr<LoopShared> loop;
    WindowId id;
    bool transparent;
    bool cursor_moved;
    std::shared_ptr<bool> has_focus;
    GtkIMContext* im = nullptr;
    std::shared_ptr<LoopShared> lock() const { return loop.lock(); }
};

void free_handlers(gpointer data) {
    auto* h = static_cast<Handlers*>(data);
    if (h->im) g_object_unref(h->im);
    delete h;
}

void emit(Handlers* h, WindowEvent event, std::string_view prefix = "Failed to send window event to event channel: ") {
    if (auto loop = h->lock()) send_event(*loop, h->id, std::move(event), prefix);
}

double logical_scale(GtkWidget* widget) { return double(gtk_widget_get_scale_factor(widget)); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    emit(static_cast<Handlers*>(data), event::CloseRequested{});
    return FALSE;
}
void on_destroy(GtkWidget*, gpointer data) { emit(static_cast<Handlers*>(data), event::Destroyed{}); }
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* h = static_cast<Handlers*>(data);
    *h->has_focus = true;
    if (h->im) gtk_im_context_focus_in(h->im);
    emit(h, event::Focused{true});
    return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* h = static_cast<Handlers*>(data);
    *h->has_focus = false;
    if (h->im) gtk_im_context_focus_out(h->im);
    emit(h, event::Focused{false});
    return FALSE;
}
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
    auto* h = static_cast<Handlers*>(data);
    const double s = logical_scale(widget);
    emit(h, event::Moved{{round_to_i32(e->x * s), round_to_i32(e->y * s)}});
    emit(h, event::Resized{{round_to_u32(e->width * s), round_to_u32(e->height * s)}});
    return FALSE;
}
gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer) { return FALSE; }
gboolean on_window_state_redraw(GtkWidget* widget, GdkEventWindowState* e, gpointer) {
    // A change of the maximized or fullscreen state changes the size: draw again.
    if (e->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) gtk_widget_queue_draw(widget);
    return FALSE;
}
gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    auto* h = static_cast<Handlers*>(data);
    if (h->cursor_moved) emit(h, event::Pointer{event::Pointer::Kind::moved, e->x, e->y, 0});
    return FALSE;
}
gboolean on_motion_hint(GtkWidget*, GdkEventMotion* e, gpointer) {
    gdk_event_request_motions(e);
    return FALSE;
}
gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    emit(static_cast<Handlers*>(data), event::Pointer{event::Pointer::Kind::pressed, e->x, e->y, e->button});
    return FALSE;
}
gboolean on_button_press_focus(GtkWidget* widget, GdkEventButton*, gpointer) {
    // A click into an unfocused window gives it the focus.
    if (!gtk_window_is_active(GTK_WINDOW(widget))) gtk_window_present_with_time(GTK_WINDOW(widget), 0);
    return FALSE;
}
gboolean on_button_release(GtkWidget*, GdkEventButton* e, gpointer data) {
    emit(static_cast<Handlers*>(data), event::Pointer{event::Pointer::Kind::released, e->x, e->y, e->button});
    return FALSE;
}
gboolean on_touch(GtkWidget*, GdkEventTouch* e, gpointer data) {
    emit(static_cast<Handlers*>(data), event::Pointer{event::Pointer::Kind::touch, e->x, e->y, 0});
    return FALSE;
}
gboolean on_enter(GtkWidget*, GdkEventCrossing* e, gpointer data) {
    emit(static_cast<Handlers*>(data), event::Pointer{event::Pointer::Kind::entered, e->x, e->y, 0});
    return FALSE;
}
gboolean on_leave(GtkWidget*, GdkEventCrossing* e, gpointer data) {
    emit(static_cast<Handlers*>(data), event::Pointer{event::Pointer::Kind::left, e->x, e->y, 0});
    return FALSE;
}
gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
    emit(static_cast<Handlers*>(data), event::Pointer{event::Pointer::Kind::wheel, e->x, e->y, 0});
    return FALSE;
}

gboolean on_key(GdkEventKey* e, Handlers* h, keyboard::ElementState state) {
    auto loop = h->lock();
    if (!loop) return FALSE;
    const auto modifiers = keyboard::get_modifiers(e);
    if (!modifiers.empty())
        send_event(*loop, h->id,
                   event::ModifiersChanged{state == keyboard::ElementState::pressed ? modifiers : keyboard::ModifiersState{}},
                   "Failed to send modifiers changed event to event channel: ");
    if (auto key = keyboard::make_key_event(e, false, std::nullopt, state))
        send_event(*loop, h->id, event::KeyboardInput{*key, false}, "Failed to send keyboard event to event channel: ");
    if (h->im) gtk_im_context_filter_keypress(h->im, e);
    return FALSE;
}
gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer data) {
    return on_key(e, static_cast<Handlers*>(data), keyboard::ElementState::pressed);
}
gboolean on_key_release(GtkWidget*, GdkEventKey* e, gpointer data) {
    return on_key(e, static_cast<Handlers*>(data), keyboard::ElementState::released);
}
gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    // A transparent window starts every frame from a clear background.
    if (static_cast<Handlers*>(data)->transparent) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    return FALSE;
}
void on_commit(GtkIMContext*, const char* text, gpointer data) {
    emit(static_cast<Handlers*>(data), event::ReceivedImeText{text ? text : ""});
}

// Event mask of the wire-up: pointer motion, button-1 motion, button press, focus change,
// structure, scroll and touch events.
constexpr int wire_up_mask = GDK_POINTER_MOTION_MASK | GDK_BUTTON1_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                             GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK | GDK_SCROLL_MASK | GDK_TOUCH_MASK;
static_assert(wire_up_mask == 0x60C124);

void connect_wire_up(LoopShared& loop, GtkWindow* window, const req::WireUpEvents& wire) {
    gtk_widget_add_events(GTK_WIDGET(window), wire_up_mask);
    auto* h = new Handlers{};
    h->id = gtk_application_window_get_id(GTK_APPLICATION_WINDOW(window));
    h->transparent = wire.transparent;
    h->cursor_moved = wire.cursor_moved;
    h->has_focus = wire.has_focus ? wire.has_focus : std::make_shared<bool>(false);
    h->loop = loop.weak_from_this();
    // The handler data lives as long as the window.
    g_object_set_data_full(G_OBJECT(window), "kf-desktop-handlers", h, free_handlers);
    auto c = [&](const char* signal, auto callback) {
        g_signal_connect(window, signal, G_CALLBACK(callback), h);
    };
    c("window-state-event", on_window_state);
    c("motion-notify-event", on_motion);
    c("button-press-event", on_button_press);
    c("touch-event", on_touch);
    c("delete-event", on_delete);
    c("configure-event", on_configure);
    c("focus-in-event", on_focus_in);
    c("focus-out-event", on_focus_out);
    c("destroy", on_destroy);
    c("enter-notify-event", on_enter);
    c("motion-notify-event", on_motion_hint);
    c("leave-notify-event", on_leave);
    c("button-press-event", on_button_press_focus);
    c("button-release-event", on_button_release);
    c("scroll-event", on_scroll);
    c("key-press-event", on_key_press);
    c("key-release-event", on_key_release);
    c("window-state-event", on_window_state_redraw);
    c("draw", on_draw);
    h->im = gtk_im_context_simple_new();
    gtk_im_context_set_client_window(h->im, gtk_widget_get_window(GTK_WIDGET(window)));
    gtk_im_context_focus_in(h->im);
    g_signal_connect(h->im, "commit", G_CALLBACK(on_commit), h);
}

} // namespace

void apply_request(LoopShared& loop, GtkWindow* window, WindowRequest&& request) {
    std::visit(Apply{loop, window}, request);
}

void apply_reserved(LoopShared& loop, WindowRequest&& request) {
    if (auto* p = std::get_if<req::ProgressBarState>(&request)) return loop.taskbar.update(p->state);
    if (auto* b = std::get_if<req::BadgeCount>(&request)) return loop.taskbar.update_count(b->count, b->desktop_filename);
    if (auto* t = std::get_if<req::SetTheme>(&request)) {
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return;
        const bool dark = t->theme == Theme::dark;
        g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
        send_event(loop, reserved_id, event::ThemeChanged{dark ? Theme::dark : Theme::light},
                   "Failed to send window theme changed event to event channel: ");
    }
}

} // namespace webshell::window
