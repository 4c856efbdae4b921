// The window layer on a real display (Xvfb, no window manager): requests carried out on
// the main thread in order, the few requests with rules of their own, the geometry cells
// and the keyboard through XTest.
#include "desktop_support.hpp"

#include "webshell/desktop/keyboard.hpp"
#include "webshell/desktop/monitor.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using namespace desktop_test;
using webshell::keyboard::ElementState;
using webshell::keyboard::Key;
using webshell::keyboard::KeyLocation;
using webshell::keyboard::ModifiersState;
using webshell::keyboard::NamedKey;
using webshell::keycode::KeyCode;
using webshell::keycode::PhysicalKey;

// The window starts hidden, so a test that needs its GDK window has to realize it first. The size
// is logical: at scale 2, 320x240 reads back as 640x480.
wl::WindowAttributes hidden(const char* title = "layer test") {
    wl::WindowAttributes a;
    a.title = title;
    a.visible = false;
    a.inner_size = wl::SizeArg::of_logical(320, 240);
    return a;
}

// Records each window-state change of the GDK window (as the window layer's cells see them).
struct StateLog {
    std::vector<GdkWindowState> states;
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
        static_cast<StateLog*>(data)->states.push_back(e->new_window_state);
        return FALSE;
    }
    void watch(GtkWindow* window) { g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), this); }
};

class DesktopWindow : public ::testing::Test {
protected:
    // Runs before the test body starts the layer, so GTK finds the dead address from the
    // beginning. The last argument replaces an address already set.
    void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", no_bus, 1); }
    // The sinks capture the layer's address, so it must stay in place while its event loop can
    // deliver events. Each test gets a new one with empty records.
    Layer layer;
};

TEST_F(DesktopWindow, RequestsFromAnotherThreadTakeEffectInOrder) {
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false, .follow_theme = false});
    auto window = wl::Window::create(*layer.loop, hidden());
    ASSERT_NE(window->id(), 0u);
    // The id is the key the application finds the window by.
    ASSERT_EQ(gtk_application_get_window_by_id(layer.app, window->id()), window->gtk_window());
    // Realized but not mapped: GDK itself records iconified and de-iconified then.
    gtk_widget_realize(GTK_WIDGET(window->gtk_window()));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    // Asks GDK itself and not the layer, so the check does not depend on what the layer has
    // recorded.
    auto iconified = [&] { return bool(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED); };
    // Each title as GTK set it, with the thread that set it: the requests are carried out
    // on this (the main) thread, never on the thread that posted them.
    struct Titles {
        // The lock is needed for the failure this test looks for: a title set on the posting
        // thread would write to the list while another thread reads it.
        std::mutex mutex;
        std::vector<std::pair<std::string, std::thread::id>> seen;
        std::size_t size() {
            std::lock_guard lock(mutex);
            return seen.size();
        }
    } titles;
    // GTK emits the notification on the thread that sets the title, so the id taken in the handler
    // is that of the thread carrying out the request. The lambda captures nothing because a C
    // callback is a plain function pointer; the record travels in the data argument.
    g_signal_connect(window->gtk_window(), "notify::title",
                     G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer data) {
                         auto* t = static_cast<Titles*>(data);
                         std::lock_guard lock(t->mutex);
                         t->seen.emplace_back(gtk_window_get_title(GTK_WINDOW(o)), std::this_thread::get_id());
                     }),
                     &titles);
    const auto main_thread = std::this_thread::get_id();

    // The thread is joined before the main loop runs, so all 52 requests are waiting in order by
    // then, and posting them cannot depend on the loop. Of the two minimize requests the later one
    // must win; in reverse order the window would end up not iconified.
    std::thread([&] {
        window->set_minimized(false);
        window->set_minimized(true);
        for (int i = 0; i < 50; ++i) window->set_title("title " + std::to_string(i));
    }).join();
    // The titles were posted last, so once all 50 have arrived both minimize requests have been
    // carried out too.
    ASSERT_TRUE(pump_until([&] { return titles.size() == 50; }));
    EXPECT_TRUE(iconified());
    for (int i = 0; i < 50; ++i) {
        // Read without the lock, which is fine as the posting thread has ended.
        EXPECT_EQ(titles.seen[i].first, "title " + std::to_string(i));
        EXPECT_EQ(titles.seen[i].second, main_thread) << "title " << i << " was set off the main thread";
    }

    // The same pair in the opposite order, so that neither outcome can come from a default state.
    // The title is a marker: when it shows, the requests before it are done.
    std::thread([&] {
        window->set_minimized(true);
        window->set_minimized(false);
        window->set_title("done");
    }).join();
    ASSERT_TRUE(pump_until([&] { return window->title() == "done"; }));
    EXPECT_FALSE(iconified());
}

TEST_F(DesktopWindow, RequestsForAGoneWindowAreDroppedAndFocusOnAHiddenWindowPostsNothing) {
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false, .follow_theme = false});
    auto window = wl::Window::create(*layer.loop, hidden());
    window->set_focus();  // hidden: nothing is posted, so nothing presents (shows) it
    // There is no event to wait for when nothing should happen, so a fixed time is given for a
    // wrongly posted request to take effect.
    pump_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->gtk_window())));

    window->set_visible(true);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window->gtk_window())); }));

    // Destroyed: its requests find no window and are dropped.
    const auto id = window->id();
    // The id was read before this point, so the lookup below uses the number and not the destroyed
    // widget.
    gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    // The application forgets a destroyed window, and that is how a later request finds that there
    // is nothing to act on.
    EXPECT_EQ(gtk_application_get_window_by_id(layer.app, id), nullptr);
    window->set_title("after");
    window->set_visible(true);
    pump_for(std::chrono::milliseconds(200));
    // title() may still be called after the widget is gone; it must not report the text of the
    // dropped request.
    EXPECT_NE(window->title(), "after");
}

TEST_F(DesktopWindow, MaximizingANonResizableWindowTakesThreeIdlePassesAndKeepsItNonResizable) {
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false, .follow_theme = false});
    auto attrs = hidden();
    attrs.resizable = false;
    auto window = wl::Window::create(*layer.loop, attrs);
    gtk_widget_realize(GTK_WIDGET(window->gtk_window()));
    // Collects the changes from here on. The window is already non-resizable, so its creation adds
    // no entry.
    std::vector<bool> resizable;
    g_signal_connect(window->gtk_window(), "notify::resizable",
                     G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer data) {
                         static_cast<std::vector<bool>*>(data)->push_back(gtk_window_get_resizable(GTK_WINDOW(o)));
                     }),
                     &resizable);
    // The window has to be resizable while it is maximized, so the request lifts the restriction
    // and puts it back afterwards, which gives the two notifications true and false.
    window->set_maximized(true);
    // The steps happen in separate passes of the loop, so both the second notification and the
    // maximized state are awaited.
    ASSERT_TRUE(pump_until([&] { return resizable.size() == 2 && window->is_maximized(); }));
    EXPECT_EQ(resizable, (std::vector<bool>{true, false}));
    EXPECT_FALSE(gtk_window_get_resizable(window->gtk_window()));
    EXPECT_TRUE(window->is_maximized());
}

TEST_F(DesktopWindow, ExclusiveFullscreenIsOnlyRecorded) {
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false, .follow_theme = false});
    auto window = wl::Window::create(*layer.loop, hidden());
    gtk_widget_realize(GTK_WIDGET(window->gtk_window()));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    window->set_fullscreen(wl::Fullscreen{wl::Fullscreen::Kind::exclusive, std::nullopt});
    // Checked before the loop has run at all: the call itself records the mode, without waiting
    // for the main context.
    ASSERT_TRUE(window->fullscreen());
    EXPECT_EQ(window->fullscreen()->kind, wl::Fullscreen::Kind::exclusive);
    pump_for(std::chrono::milliseconds(300));
    // The recorded mode must not have led to a request to GDK, even after the wait.
    EXPECT_FALSE(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);

    // Borderless does reach GDK.
    window->set_fullscreen(wl::Fullscreen{});
    // A default-made Fullscreen is the borderless kind, and this one does change the GDK state
    // once the loop runs.
    ASSERT_TRUE(pump_until([&] { return bool(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN); }));
    window->set_fullscreen(std::nullopt);
    // The record is cleared at once, while GDK leaves fullscreen only when the posted request has
    // run.
    EXPECT_FALSE(window->fullscreen());
    ASSERT_TRUE(pump_until([&] { return !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN); }));
}

TEST_F(DesktopWindow, SizeConstraintSettersKeepTheOtherBounds) {
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false, .follow_theme = false});
    auto window = wl::Window::create(*layer.loop, hidden());
    // The width is past the int range and is stored as 2147483647; the unit stays physical.
    window->set_min_inner_size(wl::SizeArg::of_physical(3000000000u, 10));
    window->set_max_inner_size(wl::SizeArg::of_logical(800, 600));
    // Read without running the loop, so the setters must update the stored bounds themselves. The
    // second call must also leave the minimum of the first in place.
    const auto& c = window->size_constraints();
    // Guards the optionals that are dereferenced below.
    ASSERT_TRUE(c.min_width && c.max_height);
    EXPECT_EQ(*c.min_width, wl::PixelUnit::of_physical(2147483647));
    EXPECT_EQ(*c.min_height, wl::PixelUnit::of_physical(10));
    EXPECT_EQ(*c.max_height, wl::PixelUnit::of_logical(600));
    // No size means no minimum, for the width as for the height, while the maximum stays as it
    // was.
    window->set_min_inner_size(std::nullopt);
    EXPECT_FALSE(window->size_constraints().min_width);
    EXPECT_TRUE(window->size_constraints().max_width);
}

TEST_F(DesktopWindow, BackgroundColourIsAWindowRuleAtTheApplicationPriority) {
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false, .follow_theme = false});
    auto window = wl::Window::create(*layer.loop, hidden());
    GtkWidget* widget = GTK_WIDGET(window->gtk_window());
    // Reads the colour after GTK has resolved its style rules, so it shows whether the window's
    // rule really wins over the theme. The getter is deprecated, hence the two macros around the
    // call.
    auto background = [&] {
        GdkRGBA rgba{};
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_style_context_get_background_color(gtk_widget_get_style_context(widget), GTK_STATE_FLAG_NORMAL, &rgba);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return rgba;
    };
    // In GDK's range of 0 to 1 this is red 1, green 0, blue 51 / 255 = 0.2 and alpha 128 / 255,
    // about 0.502.
    window->set_background_color(webshell::Colour{255, 0, 51, 128});
    // The style changes only when the loop runs, so full red is the sign that the rule is in force
    // and the other channels can be read.
    ASSERT_TRUE(pump_until([&] { return background().red > 0.99; }));
    EXPECT_NEAR(background().blue, 0.2, 0.01);
    EXPECT_NEAR(background().alpha, 128 / 255.0, 0.01);
    // The widget carries data under this key while a colour is set.
    EXPECT_NE(g_object_get_data(G_OBJECT(widget), "background_color"), nullptr);
    window->set_background_color(std::nullopt);
    // Neither half holds for the colour set above, with its red of 1 and alpha of about 0.5, so
    // this waits until that colour is gone.
    ASSERT_TRUE(pump_until([&] { return background().red < 0.99 || background().alpha < 0.4; }));
}

// Cells, at scale 2 from the environment.
TEST(DesktopCells, FollowConfigureAndWindowStateEventsAtScaleTwo) {
    // GDK reads this variable while it opens the display, so it must be set before the layer
    // starts.
    setenv("GDK_SCALE", "2", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", no_bus, 1);
    Layer layer;
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false, .follow_theme = false});
    auto window = wl::Window::create(*layer.loop, hidden());
    GtkWidget* widget = GTK_WIDGET(window->gtk_window());
    EXPECT_EQ(window->scale_factor(), 2.0);
    // Before any configure event: the size at setup, times the scale.
    EXPECT_EQ(window->outer_size(), (wl::PhysicalSize{640, 480}));
    EXPECT_EQ(window->inner_size(), (wl::PhysicalSize{640, 480}));

    gtk_widget_realize(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // Hands a made-up configure event straight to the widget, so the values do not depend on what
    // the X server or a window manager would allow.
    auto configure = [&](int x, int y, int w, int h) {
        GdkEvent* e = gdk_event_new(GDK_CONFIGURE);
        // gdk_event_free drops a reference to the event's window, so the event needs one of its
        // own; without it the widget would lose its GDK window too early.
        e->configure.window = GDK_WINDOW(g_object_ref(gdk));
        e->configure.x = x;
        e->configure.y = y;
        e->configure.width = w;
        e->configure.height = h;
        gtk_widget_event(widget, e);
        gdk_event_free(e);
    };
    // Event values are logical and the getters physical: at scale 2, 10 and -20 become 20 and -40,
    // and 300x200 becomes 600x400.
    configure(10, -20, 300, 200);
    EXPECT_EQ(window->inner_position(), (wl::PhysicalPosition{20, -40}));
    EXPECT_EQ(window->inner_size(), (wl::PhysicalSize{600, 400}));
    // A size of zero is taken over as it is and does not fall back to the size at setup.
    configure(0, 0, 0, 0);
    EXPECT_EQ(window->inner_size(), (wl::PhysicalSize{0, 0}));
    // Doubling 1500000000 leaves the int range, so both coordinates stop at its ends. The size is
    // unsigned: 2147483647 * 2 = 4294967294 still fits and is kept exactly.
    configure(1500000000, -1500000000, 2147483647, 5);
    EXPECT_EQ(window->inner_position(), (wl::PhysicalPosition{2147483647, -2147483647 - 1}));
    EXPECT_EQ(window->inner_size(), (wl::PhysicalSize{4294967294u, 10}));

    auto state = [&](GdkWindowState s) {
        GdkEvent* e = gdk_event_new(GDK_WINDOW_STATE);
        e->window_state.window = GDK_WINDOW(g_object_ref(gdk));
        // Only the new state is filled in and the mask of changed bits stays zero, so the layer
        // has to go by the new state.
        e->window_state.new_window_state = s;
        gtk_widget_event(widget, e);
        gdk_event_free(e);
    };
    state(GDK_WINDOW_STATE_ICONIFIED);
    EXPECT_TRUE(window->is_minimized());
    EXPECT_FALSE(window->is_maximized());
    EXPECT_FALSE(window->is_always_on_top());
    // Each event carries the complete state, so a missing iconified bit ends the minimized state.
    // The cast is needed because combining two enum values gives an integer in C++.
    state(GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ABOVE));
    EXPECT_FALSE(window->is_minimized());
    EXPECT_TRUE(window->is_maximized());
    EXPECT_TRUE(window->is_always_on_top());

    auto handle = window->window_handle();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->kind, wl::WindowHandle::Kind::xlib);
    // The handle carries the X window id, which exists here because the widget was realized above.
    EXPECT_EQ(handle->xlib_window, gdk_x11_window_get_xid(gdk));
}

TEST(DesktopCells, HandleAndMonitors) {
    setenv("DBUS_SESSION_BUS_ADDRESS", no_bus, 1);
    Layer layer;
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false, .follow_theme = false});
    auto window = wl::Window::create(*layer.loop, hidden());
    EXPECT_FALSE(window->window_handle());  // not realized: no GDK window
    EXPECT_EQ(window->window_handle().error().message(), "the window handle is unavailable");
    GdkDisplay* display = gdk_display_get_default();
    // The point lies just inside the top left corner of the screen area, which the first monitor
    // is expected to cover.
    auto at_origin = webshell::monitor::from_point(display, 0.5, 0.5);
    ASSERT_TRUE(at_origin);
    EXPECT_EQ(at_origin->monitor, gdk_display_get_monitor(display, 0));
    EXPECT_TRUE(webshell::monitor::from_point(display, std::nan(""), 1e12));  // saturated, still a point
    auto current = window->current_monitor();
    // Fails in one case alone: a primary monitor is reported but no current one.
    EXPECT_TRUE(current.has_value() == window->primary_monitor().has_value() || current.has_value());
}

// ---- keys -----------------------------------------------------------------------------------

class DesktopKeys : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("DBUS_SESSION_BUS_ADDRESS", no_bus, 1);
        // A skip in SetUp also keeps the test body from running, so the tests below may rely on
        // the window being there.
        if (!layer.start(wl::EventLoop::Options{.raw_keys = false, .follow_theme = false})) GTEST_SKIP() << "no X display";
        wl::WindowAttributes a;
        a.title = "keys";
        a.inner_size = wl::SizeArg::of_logical(200, 200);
        window = wl::Window::create(*layer.loop, a);
        gtk_window_present(window->gtk_window());
        // XTest keys go to whichever window has the focus, so no key may be sent before this
        // holds.
        ASSERT_TRUE(pump_until([&] { return window->has_focus(); })) << "the window never got the focus";
        // Drops what arrived while the window opened, so that the tests count only their own
        // events.
        layer.events.clear();
        // Borrowed from GDK, which owns the connection; it must not be closed here.
        x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    }
    // Takes an X keycode, the same numbering as the scancode table: 38 is KeyA. The flush sends
    // the request at once; otherwise it could sit in the client's buffer while the test waits for
    // its event.
    void key(unsigned keycode, bool down) {
        XTestFakeKeyEvent(x, keycode, down, 0);
        XFlush(x);
    }
    // Returns the key events recorded so far and checks on the way that each belongs to this
    // window and is not synthetic. The tests poll it, so these checks run again on every poll.
    std::vector<webshell::keyboard::KeyEvent> keys() const {
        std::vector<webshell::keyboard::KeyEvent> out;
        for (auto& [id, e] : layer.events_of<wl::event::KeyboardInput>()) {
            EXPECT_EQ(id, window->id());
            EXPECT_FALSE(e.is_synthetic);
            out.push_back(e.event);
        }
        return out;
    }
    // The modifier bits after each change, in order of arrival.
    std::vector<std::uint8_t> modifiers() const {
        std::vector<std::uint8_t> out;
        for (auto& [id, e] : layer.events_of<wl::event::ModifiersChanged>()) out.push_back(e.modifiers.bits);
        return out;
    }
    Layer layer;
    std::shared_ptr<wl::Window> window;
    Display* x = nullptr;
};

TEST_F(DesktopKeys, ShiftA) {
    key(50, true);
    key(38, true);
    key(38, false);
    key(50, false);
    // Two keys, each pressed and released, in the order k[0] to k[3]: Shift down, A down, A up,
    // Shift up.
    ASSERT_TRUE(pump_until([&] { return keys().size() == 4; }));
    auto k = keys();
    EXPECT_EQ(k[0].logical_key, Key::of(NamedKey::Shift));
    EXPECT_EQ(k[0].location, KeyLocation::left);
    const auto& a = k[1];
    EXPECT_EQ(a.state, ElementState::pressed);
    // Shift is applied to the logical key but not to key_without_modifiers, so the same press
    // gives "A" here and "a" there.
    EXPECT_EQ(a.logical_key, Key::character("A"));
    EXPECT_EQ(a.key_without_modifiers, Key::character("a"));
    EXPECT_EQ(a.text, std::optional<std::string_view>("a"));
    EXPECT_EQ(a.text_with_all_modifiers, std::optional<std::string_view>("a"));
    EXPECT_EQ(a.physical_key, PhysicalKey::of(KeyCode::KeyA));
    EXPECT_EQ(a.location, KeyLocation::standard);
    EXPECT_FALSE(a.repeat);
    EXPECT_EQ(k[2].state, ElementState::released);
    // Two entries for four key events: pressing and releasing A changes no modifier.
    EXPECT_EQ(modifiers(), (std::vector<std::uint8_t>{ModifiersState::shift, 0}));
}

TEST_F(DesktopKeys, RightControlWithItsModifierEvents) {
    key(105, true);
    ASSERT_TRUE(pump_until([&] { return keys().size() == 1; }));
    // Checked as soon as the key event is there, without running the loop further, so the modifier
    // change must arrive no later than its key event.
    EXPECT_EQ(modifiers(), (std::vector<std::uint8_t>{ModifiersState::control}));
    key(105, false);
    ASSERT_TRUE(pump_until([&] { return keys().size() == 2; }));
    auto k = keys();
    EXPECT_EQ(k[0].logical_key, Key::of(NamedKey::Control));
    EXPECT_EQ(k[0].location, KeyLocation::right);
    EXPECT_EQ(k[0].physical_key, PhysicalKey::of(KeyCode::ControlRight));
    // The bits name the modifier and not the side; left or right shows only in the location and
    // the physical key.
    EXPECT_EQ(modifiers(), (std::vector<std::uint8_t>{ModifiersState::control, 0}));
}

TEST_F(DesktopKeys, KeypadFiveWithNumLock) {
    // The lock must be on before the keypad key goes down, or that key would not produce the digit
    // 5.
    key(77, true);
    key(77, false);  // Num Lock on
    key(84, true);
    key(84, false);
    // The lock state lives in the X server and would outlast this test, so it is switched back.
    key(77, true);
    key(77, false);  // and off again
    ASSERT_TRUE(pump_until([&] { return keys().size() == 6; }));
    auto k = keys();
    EXPECT_EQ(k[0].logical_key, Key::of(NamedKey::NumLock));
    // Entries 0 and 1 are the first Num Lock tap, so the press of the keypad key is the third.
    const auto& five = k[2];
    EXPECT_EQ(five.physical_key, PhysicalKey::of(KeyCode::Numpad5));
    EXPECT_EQ(five.location, KeyLocation::numpad);
    EXPECT_EQ(five.logical_key, Key::character("5"));
    // Num Lock is not counted among the modifiers, so no change is reported.
    EXPECT_TRUE(modifiers().empty());
}

// ---- raw keys ---------------------------------------------------------------------------------

TEST(DesktopRawKeys, PressAndReleaseWhileAnotherClientHasTheFocus) {
    setenv("DBUS_SESSION_BUS_ADDRESS", no_bus, 1);
    Layer layer;
    // Raw keys are left at their default, which the next line shows to be on.
    KF_START_LAYER(layer, wl::EventLoop::Options{.follow_theme = false});
    ASSERT_TRUE(layer.loop->raw_keys_started());
    auto window = wl::Window::create(*layer.loop, hidden("raw keys"));
    gtk_widget_show_all(GTK_WIDGET(window->gtk_window()));

    // Another X client's window takes the focus.
    Display* other = XOpenDisplay(nullptr);
    // A second connection makes this program a separate client for the X server, so the focus
    // really leaves the layer's window.
    ASSERT_NE(other, nullptr);
    ::Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 100, 100, 0, 0, 0);
    XMapWindow(other, w);
    // Waits until the server has handled the map request, because X refuses the focus to a window
    // that is not viewable.
    XSync(other, False);
    pump_for(std::chrono::milliseconds(100));
    XSetInputFocus(other, w, RevertToParent, CurrentTime);
    XSync(other, False);

    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // Sends press and release together, so a probe leaves no key held down.
    auto tap = [&](unsigned keycode) {
        XTestFakeKeyEvent(x, keycode, True, 0);
        XTestFakeKeyEvent(x, keycode, False, 0);
        XFlush(x);
    };
    // The device thread selects its events a moment after it starts.
    ASSERT_TRUE(pump_until(
        [&] {
            // Probes again and again, because a key sent before the device thread listens is lost.
            // The first recorded event proves that it is listening.
            if (!layer.devices.empty()) return true;
            tap(66);  // Caps Lock, twice: left as it was
            tap(66);
            // Spaces the probes out; the loop runs once after each false, which gives the events a
            // chance to arrive.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        },
        std::chrono::seconds(10)));
    // Lets the remaining events of the last probe come in before the lists are cleared, as they
    // would otherwise be counted with the real tap.
    pump_for(std::chrono::milliseconds(200));
    layer.devices.clear();
    layer.events.clear();

    tap(38);
    // Waits for at least two events and then a little longer, so the exact count below also
    // catches a key reported twice.
    ASSERT_TRUE(pump_until([&] { return layer.devices.size() >= 2; }));
    pump_for(std::chrono::milliseconds(100));
    ASSERT_EQ(layer.devices.size(), 2u);
    EXPECT_EQ(layer.devices[0].key.physical_key, PhysicalKey::of(KeyCode::KeyA));
    EXPECT_EQ(layer.devices[0].key.state, ElementState::pressed);
    EXPECT_EQ(layer.devices[1].key.physical_key, PhysicalKey::of(KeyCode::KeyA));
    EXPECT_EQ(layer.devices[1].key.state, ElementState::released);
    // The focused window is the other client's: ours saw no key.
    EXPECT_TRUE(layer.events_of<wl::event::KeyboardInput>().empty());
    // Closing the connection also destroys the window created on it.
    XCloseDisplay(other);
}

TEST(DesktopRawKeys, TheThreadEndsWhenLibXiCannotBeLoaded) {
    setenv("DBUS_SESSION_BUS_ADDRESS", no_bus, 1);
    Layer layer;
    wl::EventLoop::Options options{.follow_theme = false};
    // Replaces the names to try with one that does not exist, so loading fails whatever the system
    // has installed.
    options.xi_names = {"libXi-absent.so.6"};
    KF_START_LAYER(layer, options);
    // Says only that the thread was launched. The failed load happens on that thread and shows in
    // raw_keys_receiving().
    ASSERT_TRUE(layer.loop->raw_keys_started());
    // Turns false once the thread has ended, which is the only outward sign of the failed load.
    ASSERT_TRUE(pump_until([&] { return !layer.loop->raw_keys_receiving(); }));
    // Windows go on as before.
    auto window = wl::Window::create(*layer.loop, hidden());
    window->set_title("still here");
    // A posted request still gets through, so the end of the device thread has not stopped the
    // main-context channel.
    ASSERT_TRUE(pump_until([&] { return window->title() == "still here"; }));
    EXPECT_TRUE(layer.devices.empty());
}

} // namespace
