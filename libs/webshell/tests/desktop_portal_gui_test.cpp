// The colour-scheme follower in the window layer on a real display: the scheme read at
// window creation, a change of the desktop's preference reaching GTK and the application,
// set_theme, and the run without a session bus.
#include "desktop_support.hpp"

#include "webshell/desktop/portal.hpp"

#include "core/log.hpp"
#include "fake_session_bus/session_bus.hpp"

namespace {

using namespace desktop_test;
using fake_session_bus::Child;
using fake_session_bus::PrivateBus;
using webshell::Theme;

bool prefer_dark() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

std::vector<Theme> theme_events(const Layer& layer) {
    std::vector<Theme> out;
    for (auto& [id, e] : layer.events_of<wl::event::ThemeChanged>()) {
        EXPECT_EQ(id, wl::reserved_id);
        out.push_back(e.theme);
    }
    return out;
}

TEST(DesktopPortal, WindowsFollowTheDesktopScheme) {
    PrivateBus bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    Child portal({KF_FAKE_PORTAL, "u:0"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(portal.read_line(), "ready");
    Layer layer;
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false});

    wl::WindowAttributes a;
    a.visible = false;
    auto window = wl::Window::create(*layer.loop, a);
    EXPECT_EQ(portal.read_line(), "Read org.freedesktop.appearance color-scheme");
    EXPECT_EQ(window->recorded_theme(), Theme::light);
    EXPECT_FALSE(prefer_dark());

    // The desktop switches to dark: GTK's preference and one event; the window keeps the
    // theme it was created with.
    ASSERT_TRUE(portal.write_line("read u:1"));
    ASSERT_TRUE(portal.write_line("changed org.freedesktop.appearance color-scheme u 1"));
    ASSERT_EQ(portal.read_line(), "sent");
    ASSERT_TRUE(pump_until([&] { return !theme_events(layer).empty(); }));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(prefer_dark());
    EXPECT_EQ(theme_events(layer), (std::vector<Theme>{Theme::dark}));
    EXPECT_EQ(window->theme(), Theme::light);

    // A change of another key, then back to light: one more event.
    ASSERT_TRUE(portal.write_line("changed org.freedesktop.appearance contrast u 1"));
    ASSERT_TRUE(portal.write_line("changed org.freedesktop.appearance color-scheme u 0"));
    ASSERT_EQ(portal.read_line(), "sent");
    ASSERT_EQ(portal.read_line(), "sent");
    ASSERT_TRUE(pump_until([&] { return theme_events(layer).size() == 2; }));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(theme_events(layer), (std::vector<Theme>{Theme::dark, Theme::light}));
    EXPECT_FALSE(prefer_dark());

    // set_theme: recorded, and applied through the reserved id.
    window->set_theme(Theme::dark);
    EXPECT_EQ(window->theme(), Theme::dark);
    ASSERT_TRUE(pump_until([&] { return theme_events(layer).size() == 3; }));
    EXPECT_TRUE(prefer_dark());
    // None: the preference false, the event light, and the next theme() asks the portal.
    window->set_theme(std::nullopt);
    ASSERT_TRUE(pump_until([&] { return theme_events(layer).size() == 4; }));
    EXPECT_EQ(theme_events(layer).back(), Theme::light);
    EXPECT_FALSE(prefer_dark());
    EXPECT_EQ(window->theme(), Theme::dark);  // the portal answers 1 now
    EXPECT_EQ(portal.read_line(), "Read org.freedesktop.appearance color-scheme");
}

TEST(DesktopPortal, CreationKeepsNoThemeWhenThePortalFails) {
    PrivateBus bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    Child portal({KF_FAKE_PORTAL, "single:1"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(portal.read_line(), "ready");
    Layer layer;
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false, .follow_theme = false});
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    wl::WindowAttributes a;
    a.visible = false;
    auto window = wl::Window::create(*layer.loop, a);
    EXPECT_FALSE(window->recorded_theme());
    EXPECT_TRUE(prefer_dark());  // left untouched
    EXPECT_EQ(window->theme(), Theme::light);
}

TEST(DesktopPortal, WithoutASessionBusOneDebugLineAndLight) {
    setenv("DBUS_SESSION_BUS_ADDRESS", no_bus, 1);
    auto filter = core::log::Filter::parse("debug");
    ASSERT_TRUE(filter);
    (void)core::log::install(core::log::Options{*filter, false});
    core::log::Capture capture;
    Layer layer;
    KF_START_LAYER(layer, wl::EventLoop::Options{.raw_keys = false});
    std::vector<core::log::Record> lines;
    for (const auto& r : capture.records())
        if (r.message.starts_with("Unable to receive theme changed events: ")) lines.push_back(r);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::debug);
    wl::WindowAttributes a;
    a.visible = false;
    auto window = wl::Window::create(*layer.loop, a);
    EXPECT_FALSE(window->recorded_theme());
    EXPECT_EQ(window->theme(), Theme::light);
}

} // namespace
