// The notification plugin's commands against a fake notification service on a private
// session bus: what each command sends to the service and answers, the service's signals
// (an invoked action, a closed notification) reaching the page's listeners and the table
// of shown notifications, and the refusals of what the desktop service cannot do.
#include "platform/notification_plugin/notification_plugin.hpp"

#include "fake_session_bus/session_bus.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::notification_plugin {
namespace {

using namespace std::chrono_literals;
using fake_session_bus::Child;
using fake_session_bus::PrivateBus;
using nlohmann::json;

// A bus, the fake service on it (with the given capabilities) and the plugin's client.
class Service : public ::testing::Test {
protected:
    // Must run before a test touches `service` or `notifications`, which are null until then.
    // `caps` reaches the fake through its environment, so it is fixed for the life of that
    // process.
    void start(const std::string& caps = "body,actions,sound") {
        service = std::make_unique<Child>(std::vector<std::string>{KF_FAKE_NOTIFICATIONS},
                                          std::map<std::string, std::optional<std::string>>{
                                              {"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"FAKE_NOTIFICATIONS_CAPS", caps}});
        // Waiting for this line means the client is built, and its first call made, only once the
        // fake has reported itself up.
        ASSERT_EQ(service->read_line(), "ready");
        notifications = std::make_unique<Notifications>("Kestrafin", bus.address());
    }

    // The service's next line as JSON (null when none came).
    json next_call() {
        // The tests read one line per call the service received, in order. A call whose line is
        // left unread is handed to the next check instead, which is why some tests call this only
        // to discard a line.
        auto line = service->read_line(5s);
        return line ? json::parse(*line) : json();
    }

    // Waits until the shown notifications number `n`.
    bool active_count_becomes(std::size_t n) {
        // Signals change the table on another thread, so this polls: 250 rounds of 20 ms give
        // about 5 seconds before it reports failure.
        for (int i = 0; i < 250; ++i) {
            if (notifications->active().size() == n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Members are destroyed in reverse order: the client goes first, then the service process, and
    // the bus both of them use goes last.
    PrivateBus bus;
    std::unique_ptr<Child> service;
    std::unique_ptr<Notifications> notifications;
};

// Collects listener payloads from the bus thread.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<json> seen;
    Notifications::Listener listener() {
        return [this](const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mutex);
            // Dumping and parsing again turns the ordered payload into plain `json`, whose objects
            // compare equal whatever order their keys were written in.
            seen.push_back(json::parse(payload.dump()));
            cv.notify_all();
        };
    }
    // Gives the payload at `index`, counting from 0, or nothing after 5 seconds. A payload that
    // arrived before the call satisfies the predicate at once, so no event is lost between the
    // trigger and the wait. The result is copied while the lock is held.
    std::optional<json> wait(std::size_t index) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 5s, [&] { return seen.size() > index; })) return std::nullopt;
        return seen[index];
    }
};

TEST_F(Service, NotifyAndShowReachTheService) {
    start();
    auto args = json{{"options", {{"title", "Build finished"}, {"body", "All green"}, {"icon", "kestrafin"}}}};
    // A null reply is still a success: `notify` does not tell the caller which id it used, while
    // `show` below answers with it.
    EXPECT_EQ(commands::notify(*notifications, args), commands::Reply(nullptr));
    // A `replaces_id` of 0 asks for a new notification, and an `expire_timeout` of -1 leaves the
    // duration to the service.
    EXPECT_EQ(next_call(), json::parse(R"({"app_name":"Kestrafin","replaces_id":0,"app_icon":"kestrafin",
        "summary":"Build finished","body":"All green","actions":[],"hints":{},"expire_timeout":-1})"));

    // The plugin numbers what it shows; a sound and silence become hints.
    auto shown = commands::show(*notifications, json{{"options", {{"title", "Tests"}, {"sound", "bell"}, {"silent", true}}}});
    // The answer is 2 because the `notify` above already took number 1, though it did not say so.
    EXPECT_EQ(shown, commands::Reply(2));
    auto call = next_call();
    EXPECT_EQ(call["summary"], "Tests");
    // The service call has a fixed set of arguments, so a body the page left out is sent as an
    // empty string.
    EXPECT_EQ(call["body"], "");
    EXPECT_EQ(call["hints"], json::parse(R"({"sound-name":"bell","suppress-sound":true})"));

    // Showing an id that is still shown replaces it at the service.
    EXPECT_EQ(commands::show(*notifications, json{{"options", {{"title", "Tests again"}, {"id", 2}}}}), commands::Reply(2));
    call = next_call();
    EXPECT_EQ(call["replaces_id"], 2);
    EXPECT_EQ(call["summary"], "Tests again");
    // Two and not three: the entry made by `notify` and entry 2, which was replaced in place.
    EXPECT_EQ(notifications->active().size(), 2u);
}

TEST_F(Service, BatchShowsAllOrNone) {
    start();
    // The first item is valid and the second lacks a title, so the refusal has to come before
    // anything is sent.
    auto bad = commands::batch(*notifications, json{{"notifications", {{{"title", "a"}}, {{"body", "no title"}}}}});
    EXPECT_EQ(bad, commands::Reply(std::unexpected(std::string("notification option `title` is missing"))));
    auto ids = commands::batch(*notifications, json{{"notifications", {{{"title", "a"}}, {{"title", "b"}, {"id", 40}}}}});
    // Numbering starts at 1, so the refused batch used up no id, and the id 40 given by the page
    // is kept as it is.
    EXPECT_EQ(ids, commands::Reply(json::array({1, 40})));
    // Only the good batch reached the service, in order.
    EXPECT_EQ(next_call()["summary"], "a");
    // Had the refused batch sent its `a`, this read would return that second `a` instead of `b`.
    EXPECT_EQ(next_call()["summary"], "b");
    EXPECT_EQ(commands::batch(*notifications, json::object()),
              commands::Reply(std::unexpected(std::string("`notifications` is missing"))));
}

TEST_F(Service, ActiveNotificationsFollowTheService) {
    start();
    ASSERT_TRUE(commands::show(*notifications, json{{"options", {{"title", "one"}, {"extra", {{"k", 1}}}}}}));
    ASSERT_TRUE(commands::show(*notifications, json{{"options", {{"title", "two"}, {"body", "b"}}}}));
    // Discards the lines of the two shows, so that the next line read further down is the close
    // request.
    next_call();
    next_call();
    // Fields the page left out, such as the first one's `body`, are absent from the entry, while
    // `silent` is listed as false even when it was not given. `extra` comes back unchanged.
    EXPECT_EQ(commands::get_active(*notifications),
              commands::Reply(json::parse(R"([{"id":1,"title":"one","extra":{"k":1},"silent":false},
                                              {"id":2,"title":"two","body":"b","silent":false}])")));

    // The service closed the first one (it expired): it is no longer active.
    service->write_line("expire 1");
    // An assertion and not an expectation, because the next line indexes into the table.
    ASSERT_TRUE(active_count_becomes(1));
    EXPECT_EQ(notifications->active()[0].title, "two");

    // Removing the second asks the service to close it; unknown ids are skipped.
    EXPECT_EQ(commands::remove_active(*notifications, json{{"notifications", {{{"id", 2}}, 77}}}), commands::Reply(nullptr));
    EXPECT_EQ(next_call(), (json{{"close", 2}}));
    EXPECT_TRUE(notifications->active().empty());
    EXPECT_EQ(commands::get_active(*notifications), commands::Reply(json::array()));
}

TEST_F(Service, ActionsReachTheListeners) {
    start();
    Events events;
    // Listener ids are counted across events: this one gets 1, and the one for a different event
    // gets 2.
    EXPECT_EQ(commands::register_listener(*notifications, json{{"event", "actionPerformed"}}, events.listener()),
              commands::Reply(1));
    Events shown;
    EXPECT_EQ(commands::register_listener(*notifications, json{{"event", "notification"}}, shown.listener()),
              commands::Reply(2));
    EXPECT_EQ(commands::register_listener(*notifications, json{{"event", "bogus"}}, events.listener()),
              commands::Reply(std::unexpected(std::string("unknown notification event `bogus`"))));

    auto types = json{{"types", {{{"id", "chat"}, {"actions", {{{"id", "reply"}, {"title", "Reply"}},
                                                                {{"id", "mute"}, {"title", "Mute"}}}}}}}};
    // An action type has to be registered before a notification names it. The show that follows
    // names an unregistered one and is refused.
    EXPECT_EQ(commands::register_action_types(*notifications, types), commands::Reply(nullptr));
    EXPECT_EQ(commands::show(*notifications, json{{"options", {{"title", "Ping"}, {"actionTypeId", "missing"}}}}),
              commands::Reply(std::unexpected(std::string("unknown action type `missing`"))));

    // The id is 1, so the refused show before it took no number.
    ASSERT_EQ(commands::show(*notifications, json{{"options", {{"title", "Ping"}, {"actionTypeId", "chat"}}}}),
              commands::Reply(1));
    // The service takes actions as one flat list in which each id is followed by its title, so two
    // actions become four strings.
    EXPECT_EQ(next_call()["actions"], json::array({"reply", "Reply", "mute", "Mute"}));
    auto announced = shown.wait(0);
    ASSERT_TRUE(announced);
    EXPECT_EQ(*announced, json::parse(R"({"id":1,"title":"Ping","actionTypeId":"chat","silent":false})"));

    // The user picks "reply": the page hears of it, and the notification is gone.
    service->write_line("invoke 1 reply");
    auto performed = events.wait(0);
    ASSERT_TRUE(performed);
    // The payload holds the whole notification and not just its id, so the entry has to be read
    // from the table before it is dropped.
    EXPECT_EQ(*performed, json::parse(R"({"actionId":"reply","notification":
                                          {"id":1,"title":"Ping","actionTypeId":"chat","silent":false}})"));
    // Polled, since the listener may be called before the entry has left the table.
    EXPECT_TRUE(active_count_becomes(0));
}

TEST_F(Service, ForgedSignalsAreIgnored) {
    start();
    Events events;
    ASSERT_TRUE(commands::register_listener(*notifications, json{{"event", "actionPerformed"}}, events.listener()));
    ASSERT_TRUE(commands::show(*notifications, json{{"options", {{"title", "Ping"}}}}));
    next_call();
    // Another client of the bus sends the service's signal itself.
    DBusError err;
    dbus_error_init(&err);
    // A private connection has its own unique name on the bus, so its signals carry a different
    // sender from the service's. It must register with the bus before it can send anything else.
    DBusConnection* c = dbus_connection_open_private(bus.address().c_str(), &err);
    ASSERT_TRUE(c && dbus_bus_register(c, &err));
    DBusMessage* s = dbus_message_new_signal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
    // Id 1 is the notification now shown, so the signal matches in path, interface, member and id.
    // The sender is what sets it apart.
    dbus_uint32_t id = 1;
    const char* key = "default";
    dbus_message_append_args(s, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    dbus_connection_send(c, s, nullptr);
    // No main loop runs on this connection, so the flush is what makes sure the queued signal is
    // written out.
    dbus_connection_flush(c);
    dbus_message_unref(s);
    // An event that should not come cannot be waited for, so the test allows a fixed time in which
    // a wrongly accepted signal would show up.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(events.mutex);
        EXPECT_TRUE(events.seen.empty());
    }
    // libdbus requires a private connection to be closed before its last reference is dropped.
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

TEST_F(Service, WithoutTheActionsCapabilityActionButtonsAreRefused) {
    start("body");
    // Registering the type succeeds even though this service has no actions. The refusal comes
    // only when a notification would need the buttons.
    ASSERT_TRUE(commands::register_action_types(
        *notifications, json{{"types", {{{"id", "chat"}, {"actions", {{{"id", "reply"}, {"title", "Reply"}}}}}}}}));
    EXPECT_EQ(commands::show(*notifications, json{{"options", {{"title", "Ping"}, {"actionTypeId", "chat"}}}}),
              commands::Reply(std::unexpected(std::string(k_no_actions))));
    EXPECT_TRUE(notifications->active().empty());
    // A notification without buttons still goes through.
    EXPECT_TRUE(commands::show(*notifications, json{{"options", {{"title", "Plain"}}}}));
    // This is the first line read in the test, so it also shows that the refused notification
    // never reached the service.
    EXPECT_EQ(next_call()["summary"], "Plain");
}

Notification titled(std::string title) {
    Notification n;
    n.title = std::move(title);
    return n;
}

TEST(NotificationPlugin, WithoutAServiceTheCallFails) {
    // The bus is real but nothing on it offers notifications, which gives a different error from
    // having no bus at all.
    PrivateBus bus;
    Timing timing;
    timing.call = std::chrono::milliseconds(2000);
    Notifications notifications("Kestrafin", bus.address(), timing);
    auto shown = notifications.show(titled("t"));
    ASSERT_FALSE(shown.has_value());
    EXPECT_TRUE(shown.error().starts_with("the notification service did not answer: ")) << shown.error();
    // Building a client on an unusable address does not fail by itself. The error is reported by
    // the first `show`.
    Notifications nowhere("Kestrafin", "unix:path=/nonexistent/bus", timing);
    auto no_bus = nowhere.show(titled("t"));
    ASSERT_FALSE(no_bus.has_value());
    EXPECT_TRUE(no_bus.error().starts_with("no session bus: ")) << no_bus.error();
}

TEST(NotificationPlugin, BadOptionsAreRefused) {
    // No bus can be reached here, so getting the option errors below, and not `no session bus: `,
    // proves that options are checked before the connection matters.
    Notifications notifications("Kestrafin", "unix:path=/nonexistent/bus");
    // Each row pairs the arguments with the exact error text. For `id`, 1.5 is not an integer, and
    // 4294967296 is 2^32, one more than 32 bits can hold.
    for (auto [args, text] : std::vector<std::pair<json, std::string>>{
             {json::object(), "notification options are missing"},
             {{{"options", 1}}, "notification options must be an object"},
             {{{"options", json::object()}}, "notification option `title` is missing"},
             {{{"options", {{"title", 5}}}}, "notification option `title` must be a string"},
             {{{"options", {{"title", "t"}, {"body", true}}}}, "notification option `body` must be a string"},
             {{{"options", {{"title", "t"}, {"id", 1.5}}}}, "notification option `id` must be a 32-bit integer"},
             {{{"options", {{"title", "t"}, {"id", 4294967296}}}}, "notification option `id` must be a 32-bit integer"},
             {{{"options", {{"title", "t"}, {"silent", "yes"}}}}, "notification option `silent` must be a boolean"},
             {{{"options", {{"title", "t"}, {"schedule", {{"at", 1}}}}}}, std::string(k_no_schedule)},
         }) {
        // Both commands must refuse the same input with the same words.
        for (auto* command : {&commands::notify, &commands::show}) {
            auto r = (*command)(notifications, args);
            ASSERT_FALSE(r.has_value()) << args.dump();
            EXPECT_EQ(r.error(), text);
        }
    }
}

TEST(NotificationPlugin, WhatTheDesktopHasNoNotionOf) {
    EXPECT_EQ(commands::get_pending(), commands::Reply(json::array()));
    // Nothing is ever pending, yet well-formed ids are accepted and answered with null. Only a
    // list holding something other than ids is refused.
    EXPECT_EQ(commands::cancel(json{{"notifications", {1, 2}}}), commands::Reply(nullptr));
    EXPECT_EQ(commands::cancel(json{{"notifications", {"x"}}}),
              commands::Reply(std::unexpected(std::string("`notifications` must hold 32-bit integer ids"))));
    for (auto* command : {&commands::create_channel, &commands::delete_channel, &commands::list_channels})
        EXPECT_EQ((*command)(), commands::Reply(std::unexpected(std::string(k_no_channels))));
}

TEST(NotificationPlugin, PageScriptAndPermissions) {
    auto script = page_script();
    // The placeholder must be gone from the script, and the next check shows that `false` took its
    // place.
    EXPECT_EQ(script.find("__TEMPLATE_windows__"), std::string::npos);
    EXPECT_NE(script.find("const windows = false;"), std::string::npos);
    for (auto command : {"\"notify\"", "\"request_permission\"", "\"is_permission_granted\""})
        EXPECT_NE(script.find(command), std::string::npos) << command;
    // The same answer in three shapes: a string, a boolean and an object keyed by `display`. None
    // of these commands takes a client, so no bus is involved.
    EXPECT_EQ(commands::request_permission(), commands::Reply("granted"));
    EXPECT_EQ(commands::permission_state(), commands::Reply("granted"));
    EXPECT_EQ(commands::is_permission_granted(), commands::Reply(true));
    EXPECT_EQ(commands::check_permissions(), commands::Reply(json{{"display", "granted"}}));
}

TEST(NotificationPlugin, ActionTypesAreReadKeyByKey) {
    auto types = read_action_types(json{{"types", {{{"id", "chat"}, {"actions", {{{"id", "r"}, {"title", "Reply"}}}}}}}});
    ASSERT_TRUE(types);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_EQ(*types, (std::vector<ActionType>{{"chat", {{"r", "Reply"}}}}));
    // Each row gets one level further before it fails: no list, a wrong type, a type without an
    // id, a type without actions, an action without a title. Once the type's id is known, the
    // error can name it, as in `t`.
    for (auto [args, text] : std::vector<std::pair<json, std::string>>{
             {json::object(), "`types` is missing"},
             {{{"types", 1}}, "`types` must be a list"},
             {{{"types", {{{"actions", json::array()}}}}}, "an action type needs a string `id`"},
             {{{"types", {{{"id", "t"}}}}}, "action type `t`: `actions` is missing"},
             {{{"types", {{{"id", "t"}, {"actions", {{{"id", "r"}}}}}}}}, "an action needs a string `title`"},
         }) {
        auto r = read_action_types(args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_EQ(r.error(), text);
    }
}

} // namespace
} // namespace platform::notification_plugin
