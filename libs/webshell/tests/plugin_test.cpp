// Plugin validation, channel references, event names and version texts: the rules the
// shell applies before anything reaches GTK.
#include "webshell/plugin.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Plugin, NamesFollowTheRules) {
    // One letter is enough; digits and hyphens may follow it.
    for (auto ok : {"perf-probe", "kestrafin-push", "a", "x1-2"}) EXPECT_TRUE(webshell::valid_plugin_name(ok)) << ok;
    // The first six break the spelling rules: empty, upper case, a leading digit, a leading
    // hyphen, an underscore, a space. Names such as "window" and "app" are spelled correctly and
    // are refused because they are taken.
    for (auto bad : {"", "Perf", "1abc", "-x", "a_b", "a b", "window", "event", "menu", "__channel__", "app"})
        EXPECT_FALSE(webshell::valid_plugin_name(bad)) << bad;
}

TEST(Plugin, BuildRefusesBadNamesAndRepeatedCommands) {
    auto bad_name = webshell::PluginBuilder("Window").build();
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().message,
              "invalid plugin name `Window`: use lower-case letters, digits and `-`, not a core area's name");

    auto noop = [](const webshell::AppHandle&, webshell::Invoke&&) {};
    // The chained calls report nothing themselves; a repeated command surfaces only as the error
    // from build().
    auto twice = webshell::PluginBuilder("dup").command("go", noop).command("go", noop).build();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "plugin `dup`: command `go` is given twice");

    // "Go-On" has both upper-case letters and a hyphen, so this case does not show which of them
    // is refused.
    auto bad_command = webshell::PluginBuilder("cmd").command("Go-On", noop).build();
    ASSERT_FALSE(bad_command);
    EXPECT_EQ(bad_command.error().message, "plugin `cmd`: invalid command name `Go-On`");
}

TEST(Plugin, KeepsCommandsScriptsAndHooks) {
    int ready = 0;
    auto plugin = webshell::PluginBuilder("demo")
                      .sync_command("answer", [](const webshell::AppHandle&, const webshell::Invoke&)
                                                  -> std::expected<nlohmann::json, std::string> { return 42; })
                      .js_init_script("window.a = 1;")
                      .js_init_script("window.b = 2;")
                      .on_ready([&](webshell::AppHandle&) { ++ready; })
                      .build();
    // ASSERT stops the test here, because the checks below dereference the plugin.
    ASSERT_TRUE(plugin) << plugin.error().message;
    EXPECT_EQ(plugin->name(), "demo");
    EXPECT_TRUE(plugin->commands().contains("answer"));
    // Scripts keep the order they were added in, which matters when a later one relies on what an
    // earlier one set.
    EXPECT_EQ(plugin->scripts(), (std::vector<std::string>{"window.a = 1;", "window.b = 2;"}));
    // Only the presence of the hook is tested; it is not run.
    EXPECT_TRUE(plugin->on_ready());
    EXPECT_FALSE(plugin->setup());
}

TEST(Ipc, AResponderFinishesOnce) {
    std::vector<webshell::InvokeReply> replies;
    auto responder = webshell::make_detached_responder([&](webshell::InvokeReply r) { replies.push_back(std::move(r)); });
    EXPECT_FALSE(responder.finished());
    // The first finish wins: the rejection is delivered and the resolve after it is dropped,
    // without a second callback.
    responder.reject("no such thing");
    responder.resolve(1);
    EXPECT_TRUE(responder.finished());
    // Must hold before replies[0] is read below.
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<webshell::ReplyRejection>(replies[0]));
    // The rejection carries JSON text, so the quotation marks are part of the expected value.
    EXPECT_EQ(std::get<webshell::ReplyRejection>(replies[0]).json, "\"no such thing\"");
}

TEST(Ipc, ChannelReferences) {
    EXPECT_EQ(webshell::parse_channel_ref("__CHANNEL__:7"), 7u);
    // 4294967295 is the largest 32-bit unsigned value. One more, in the list below, must be
    // refused and not wrap round to channel 0.
    EXPECT_EQ(webshell::parse_channel_ref("__CHANNEL__:4294967295"), 4294967295u);
    // In order: no digits, a non-digit, trailing text after a digit, a prefix in the wrong case, a
    // number instead of a string, and overflow.
    for (auto bad : {nlohmann::json("__CHANNEL__:"), nlohmann::json("__CHANNEL__:x"), nlohmann::json("__CHANNEL__:1x"),
                     nlohmann::json("__channel__:1"), nlohmann::json(7), nlohmann::json("__CHANNEL__:4294967296")})
        EXPECT_FALSE(webshell::parse_channel_ref(bad)) << bad;
}

TEST(Ipc, EventNames) {
    for (auto ok : {"a", "deep-link", "gw/event:1_x"}) EXPECT_TRUE(webshell::valid_event_name(ok)) << ok;
    // Unlike the slash and colon accepted above, a dot is refused, and so is a letter outside
    // ASCII.
    for (auto bad : {"", "a b", "a.b", "é"}) EXPECT_FALSE(webshell::valid_event_name(bad)) << bad;
}

TEST(Ipc, HeadersAreFoundWithoutRegardToCase) {
    webshell::Invoke invoke;
    invoke.headers = {{"Content-Type", "application/json"}, {"KF-Channel-Id", "3"}};
    EXPECT_EQ(invoke.header("content-type"), "application/json");
    EXPECT_EQ(invoke.header("kf-channel-id"), "3");
    // An absent header gives an empty optional, which differs from a header with an empty value.
    EXPECT_FALSE(invoke.header("missing"));
}

} // namespace
