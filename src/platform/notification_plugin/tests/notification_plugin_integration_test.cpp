// The notification plugin against a fake notification service on a private session bus:
// a notification reaches the service with its title, body and icon; the page script and
// the permission commands; the refusals of bad options and of a missing service.
#include "platform/notification_plugin/notification_plugin.hpp"

#include "fake_session_bus/session_bus.hpp"

#include <gtest/gtest.h>

namespace platform::notification_plugin {
namespace {

using fake_session_bus::Child;
using fake_session_bus::PrivateBus;

TEST(NotificationPlugin, NotificationReachesTheDesktopService) {
    PrivateBus bus;
    Child service({KF_FAKE_NOTIFICATIONS}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_EQ(service.read_line(), "ready");

    Notifier notifier("Kestrafin", bus.address());
    auto args = nlohmann::json{{"options", {{"title", "Build finished"}, {"body", "All green"}, {"icon", "kestrafin"}}}};
    ASSERT_TRUE(notify(notifier, args).has_value());
    auto line = service.read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(nlohmann::json::parse(*line),
              nlohmann::json::parse(R"({"app_name":"Kestrafin","replaces_id":0,"app_icon":"kestrafin",
                  "summary":"Build finished","body":"All green","actions":[],"hints":[],"expire_timeout":-1})"));

    auto second = notifier.notify({"Only a title", std::nullopt, std::nullopt});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, 2u);
    auto line2 = nlohmann::json::parse(service.read_line().value_or("{}"));
    EXPECT_EQ(line2["summary"], "Only a title");
    EXPECT_EQ(line2["body"], "");
}

TEST(NotificationPlugin, WithoutAServiceTheCallFails) {
    PrivateBus bus;
    Timing timing;
    timing.call = std::chrono::milliseconds(2000);
    Notifier notifier("Kestrafin", bus.address(), timing);
    auto shown = notifier.notify({"t", std::nullopt, std::nullopt});
    ASSERT_FALSE(shown.has_value());
    EXPECT_TRUE(shown.error().starts_with("the notification service did not answer: ")) << shown.error();
}

TEST(NotificationPlugin, BadOptionsAreRefused) {
    Notifier notifier("Kestrafin", "unix:path=/nonexistent/bus");
    for (auto [args, text] : std::vector<std::pair<nlohmann::json, std::string>>{
             {nlohmann::json::object(), "notification options are missing"},
             {{{"options", 1}}, "notification options must be an object"},
             {{{"options", nlohmann::json::object()}}, "notification option `title` is missing"},
             {{{"options", {{"title", 5}}}}, "notification option `title` must be a string"},
             {{{"options", {{"title", "t"}, {"body", true}}}}, "notification option `body` must be a string"},
         }) {
        auto r = notify(notifier, args);
        ASSERT_FALSE(r.has_value()) << args.dump();
        EXPECT_EQ(r.error(), text);
    }
}

TEST(NotificationPlugin, PageScriptAndPermissions) {
    auto script = page_script();
    EXPECT_EQ(script.find("__TEMPLATE_windows__"), std::string::npos);
    EXPECT_NE(script.find("const windows = false;"), std::string::npos);
    for (auto command : {"\"notify\"", "\"request_permission\"", "\"is_permission_granted\""})
        EXPECT_NE(script.find(command), std::string::npos) << command;
    EXPECT_EQ(request_permission(), "granted");
    EXPECT_TRUE(is_permission_granted());
}

} // namespace
} // namespace platform::notification_plugin
