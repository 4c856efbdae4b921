// The real program follows the desktop's colour scheme: with the desktop portal on its
// session bus answering dark, the page's window theme is "dark"; without a portal it is
// "light".
#include "e2e/program.hpp"
#include "fake_session_bus/session_bus.hpp"

#include <gtest/gtest.h>

namespace {

std::string window_theme(const std::string& bus_address) {
    e2e::Options options;
    options.probe = true;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    auto program = e2e::Program::start(options);
    EXPECT_TRUE(program) << program.error();
    if (!program) return {};
    auto theme = program->call("plugin:window|theme");
    EXPECT_TRUE(theme) << theme.error();
    if (!theme) return {};
    EXPECT_TRUE(theme->ok) << theme->error << "\n" << program->output();
    return theme->value.is_string() ? theme->value.get<std::string>() : theme->value.dump();
}

TEST(ThemeGui, ThePortalsDarkSchemeReachesThePage) {
    fake_session_bus::PrivateBus bus;
    fake_session_bus::Child portal({KF_FAKE_PORTAL, "u:1"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(portal.read_line(), "ready");
    EXPECT_EQ(window_theme(bus.address()), "dark");
}

TEST(ThemeGui, WithoutAPortalThePageIsLight) {
    fake_session_bus::PrivateBus bus;
    EXPECT_EQ(window_theme(bus.address()), "light");
}

} // namespace
