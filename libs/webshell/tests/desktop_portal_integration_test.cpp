// The colour-scheme follower against a fake desktop portal on a private session bus: the
// one-shot read with every shape of answer, and the follower's handling of the change
// signal, up to the set-theme request it posts.
#include "webshell/desktop/portal.hpp"

#include "fake_session_bus/session_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

namespace wl = webshell::window;
using fake_session_bus::Child;
using fake_session_bus::PrivateBus;
using webshell::Theme;

// Runs the colour-scheme reader and the change follower against a fake portal process on a private
// session bus. The fixture points the bus address at that bus, and start_portal launches the fake
// there and waits until it reports ready. Tests steer the fake by writing lines to it and read
// back lines that confirm a call or a sent signal, so each expected line has to be read in turn.
// The follower test adds its own GLib context, in which the posted requests are collected.
class Portal : public ::testing::Test {
protected:
    void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }
    std::unique_ptr<Child> start_portal(const std::string& mode) {
        auto portal = std::make_unique<Child>(std::vector<std::string>{KF_FAKE_PORTAL, mode},
                                              std::map<std::string, std::optional<std::string>>{
                                                  {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        auto ready = portal->read_line();
        EXPECT_EQ(ready, "ready");
        return portal;
    }
    // As a fixture member it exists before SetUp takes its address, and it outlives the portal
    // process held by a test body.
    PrivateBus bus;
};

TEST_F(Portal, ReadMapsTheSchemeAndRefusesOtherShapes) {
    auto portal = start_portal("u:0");
    struct Case {
        const char* mode;
        std::optional<Theme> theme;
        const char* error_name;
    };
    // Only 1 means dark; 0, 2 and the unknown 7 all read as light. An answer of the wrong shape is
    // refused with a general failure even if it carries a 1, while an error from the portal keeps
    // its own name.
    const Case cases[] = {
        {"u:0", Theme::light, nullptr},
        {"u:1", Theme::dark, nullptr},
        {"u:2", Theme::light, nullptr},
        {"u:7", Theme::light, nullptr},
        {"single:1", std::nullopt, "org.freedesktop.DBus.Error.Failed"},
        {"string:dark", std::nullopt, "org.freedesktop.DBus.Error.Failed"},
        {"error", std::nullopt, "org.freedesktop.portal.Error.NotFound"},
    };
    for (const auto& c : cases) {
        // One portal process serves all cases; this line switches its next answer.
        ASSERT_TRUE(portal->write_line(std::string("read ") + c.mode));
        // The mode line and the call travel different roads: one read first settles it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto got = webshell::portal::theme();
        // Shows that the call reached the portal, and takes the line out of the pipe so that the
        // next case doesn't read it.
        EXPECT_EQ(portal->read_line(), "Read org.freedesktop.appearance color-scheme") << c.mode;
        if (c.theme) {
            ASSERT_TRUE(got) << c.mode << ": " << got.error().text();
            EXPECT_EQ(*got, *c.theme) << c.mode;
        } else {
            ASSERT_FALSE(got) << c.mode;
            EXPECT_EQ(got.error().name, c.error_name) << c.mode;
        }
    }
}

// The portal takes the call and never answers, so the error has to come from the caller's own
// timeout. The bounds of 4.9 and 9 seconds allow for timer rounding and a slow machine around the
// expected five.
TEST_F(Portal, ReadGivesUpAfterFiveSecondsOfSilence) {
    auto portal = start_portal("silent");
    const auto start = std::chrono::steady_clock::now();
    auto got = webshell::portal::theme();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().name, "org.freedesktop.DBus.Error.NoReply");
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(9));
}

TEST_F(Portal, ReadFailsWithoutAPortal) {
    auto no_portal = webshell::portal::theme();
    ASSERT_FALSE(no_portal);
    // The bus is running but no portal was started. The exact error is left open; it only has to
    // have a name.
    EXPECT_FALSE(no_portal.error().name.empty());
}

// libdbus reads the bus address once per process: this case sets it before any call.
TEST(PortalWithoutBus, ReadAndFollowFail) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kf-no-session-bus", 1);
    auto no_bus = webshell::portal::theme();
    ASSERT_FALSE(no_bus);
    EXPECT_FALSE(no_bus.error().name.empty());
    // Following must fail at the connection, so a sender with no receiver is enough here.
    EXPECT_FALSE(webshell::portal::receive_theme_changed(wl::RequestSender()));
}

TEST_F(Portal, TheFollowerPostsOneSetThemeRequestPerValidChange) {
    auto portal = start_portal("u:0");
    GMainContext* context = g_main_context_new();
    // The receiver is attached to this private context, so requests are handled only while the
    // test iterates it.
    g_main_context_push_thread_default(context);
    auto [sender, receiver] = wl::RequestChannel::create();
    std::vector<std::pair<wl::WindowId, std::optional<Theme>>> requests;
    std::move(receiver).attach(context, G_PRIORITY_DEFAULT, [&](std::pair<wl::WindowId, wl::WindowRequest>&& r) {
        // Keeps set-theme requests only; other kinds are not counted.
        if (auto* t = std::get_if<wl::req::SetTheme>(&r.second)) requests.emplace_back(r.first, t->theme);
        return true;
    });
    // Has to succeed before any signal is sent, since a signal emitted earlier would not reach the
    // follower.
    ASSERT_TRUE(webshell::portal::receive_theme_changed(sender));

    // Iterates without blocking and sleeps 2 ms when idle, so a request that never comes ends the
    // wait after five seconds instead of hanging the test.
    auto pump_until = [&](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < end)
            if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    // Ignored: another key, another namespace, a value of another type. The valid change
    // after them still arrives, alone.
    // A signal of the right shape from another client of the bus is not the portal's.
    Child impostor({"dbus-send", "--session", "--type=signal", "/org/freedesktop/portal/desktop",
                    "org.freedesktop.portal.Settings.SettingChanged", "string:org.freedesktop.appearance",
                    "string:color-scheme", "variant:uint32:1"},
                   {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    // Waiting for the sender to exit puts its signal ahead of the portal's. It has the right key
    // and value, so if it were accepted it would add a request to the count below.
    ASSERT_EQ(impostor.wait(), 0);
    // The valid change comes last on purpose. Signals from one sender arrive in order, so once it
    // has been handled the three before it have been too, and a count of one shows they were
    // ignored.
    for (const char* line : {"changed org.freedesktop.appearance accent-color u 1",
                             "changed org.gnome.desktop.interface color-scheme u 1",
                             "changed org.freedesktop.appearance color-scheme s prefer-dark",
                             "changed org.freedesktop.appearance color-scheme u 1"}) {
        ASSERT_TRUE(portal->write_line(line));
        ASSERT_EQ(portal->read_line(), "sent");
    }
    ASSERT_TRUE(pump_until([&] { return !requests.empty(); }));
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(portal->write_line("changed org.freedesktop.appearance color-scheme u 2"));
    ASSERT_TRUE(pump_until([&] { return requests.size() == 2; }));
    // The wait and the drain give a late duplicate time to turn up before the final count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (g_main_context_iteration(context, FALSE)) {
    }
    ASSERT_EQ(requests.size(), 2u);
    // The follower addresses no single window: both requests carry the reserved id. The value 1
    // became dark and the later 2 became light.
    EXPECT_EQ(requests[0], std::make_pair(wl::reserved_id, std::optional(Theme::dark)));
    EXPECT_EQ(requests[1], std::make_pair(wl::reserved_id, std::optional(Theme::light)));
    g_main_context_pop_thread_default(context);
}

} // namespace
