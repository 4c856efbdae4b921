// The menu bar commands through the dispatcher: the snapshot is stored whole, broadcast to
// "menubar" then "gadget", returned unchanged; the window commands only check arguments.
#include "menubar/commands.hpp"

#include "menubar/menubar_state.hpp"

#include <dispatch/testing/fakes.hpp>

#include <gtest/gtest.h>

namespace menubar {
namespace {

using kestrafin::Bytes;
using kestrafin::Payload;
using kestrafin::Reply;
using kestrafin::testing::json_body;
using kestrafin::testing::make_call;
using kestrafin::testing::RecordingSink;
using kestrafin::testing::rejection_text;

// Sends the menu bar commands through a real dispatcher, so argument decoding and error texts are
// tested along with the handlers. The constructor registers the commands and builds the dispatcher
// over recording events and a state map. `call` then sends one command and returns its single
// reply. Tests compare that reply with what `m_events` recorded and with `m_state`, the same
// object the handlers write to, which shows differences that a reply hides.
class MenubarCommands : public ::testing::Test {
protected:
    MenubarCommands() {
        kestrafin::CommandRegistry registry;
        EXPECT_TRUE(register_commands(registry));
        auto states = std::make_shared<kestrafin::testing::MapStates>();
        m_state = states->manage(std::make_shared<MenubarState>());
        // Built here and not in the initialiser list because the registry has to be filled before
        // it is moved in; the `optional` leaves room for that.
        m_dispatcher.emplace(kestrafin::AppServices{m_events, states}, std::move(registry));
    }

    Reply call(const char* command, Payload payload = nlohmann::json::object()) {
        auto sink = std::make_shared<RecordingSink>();
        EXPECT_TRUE(kestrafin::command_dispatch(*m_dispatcher, make_call(command, std::move(payload), sink)));
        EXPECT_EQ(sink->count(), 1u) << command;  // synchronous: answered before dispatch returns
        // Waits only when a reply has arrived, so a command that gave no answer fails the count
        // above instead of hanging the test.
        return sink->count() ? *sink->wait() : Reply{};
    }

    std::shared_ptr<kestrafin::testing::RecordingEvents> m_events = std::make_shared<kestrafin::testing::RecordingEvents>();
    std::shared_ptr<MenubarState> m_state;
    std::optional<kestrafin::Dispatcher> m_dispatcher;
};

TEST_F(MenubarCommands, SnapshotIsNullBeforeAnySet) {
    EXPECT_EQ(json_body(call("menubar_snapshot")), "null");
}

TEST_F(MenubarCommands, SetStoresAndBroadcastsAnyValueUnchanged) {
    // One value of each shape, since the snapshot's form is the page's business: an object with an
    // unknown key, an integer, a string, an array and a fraction.
    for (nlohmann::json snapshot : {nlohmann::json{{"working", 2}, {"needsYou", 1}, {"extra", {1, 2}}}, nlohmann::json(7),
                                    nlohmann::json("text"), nlohmann::json::array({1, "a"}), nlohmann::json(1.25)}) {
        EXPECT_EQ(json_body(call("menubar_set", nlohmann::json{{"snapshot", snapshot}})), "null");
        EXPECT_EQ(json_body(call("menubar_snapshot")), snapshot.dump());
    }
    auto emitted = m_events->emissions();
    // Five snapshots, each sent to two labels. With the two emissions of a set next to each other,
    // entries 0 and 1 belong to the first snapshot.
    ASSERT_EQ(emitted.size(), 10u);
    EXPECT_EQ(emitted[0].label, "menubar");
    EXPECT_EQ(emitted[0].event, "menubar-snapshot");
    EXPECT_EQ(emitted[1].label, "gadget");
    EXPECT_EQ(emitted[1].event, "menubar-snapshot");
    EXPECT_EQ(emitted[1].payload, (nlohmann::json{{"working", 2}, {"needsYou", 1}, {"extra", {1, 2}}}));
}

TEST_F(MenubarCommands, SecondSetReplacesAndNullIsStoredAsNull) {
    call("menubar_set", nlohmann::json{{"snapshot", {{"working", 1}}}});
    call("menubar_set", nlohmann::json{{"snapshot", {{"working", 3}}}});
    EXPECT_EQ(json_body(call("menubar_snapshot")), R"({"working":3})");
    // A key that is present with the value null counts as given, unlike the missing key that is
    // rejected further down.
    EXPECT_EQ(json_body(call("menubar_set", nlohmann::json{{"snapshot", nullptr}})), "null");
    EXPECT_EQ(json_body(call("menubar_snapshot")), "null");
    // The reply reads "null" either way, so only the state itself shows that a JSON null was
    // stored and not nothing.
    ASSERT_TRUE(m_state->snapshot());
    EXPECT_TRUE(m_state->snapshot()->is_null());
}

TEST_F(MenubarCommands, SetStillStoresWhenNoWindowHearsIt) {
    // Makes the emissions fail; the handler ignores their outcome, so the command still succeeds
    // and the value 5 is kept.
    m_events->fail_emissions();
    EXPECT_EQ(json_body(call("menubar_set", nlohmann::json{{"snapshot", 5}})), "null");
    EXPECT_EQ(json_body(call("menubar_snapshot")), "5");
}

TEST_F(MenubarCommands, SetWithoutSnapshotFailsAndStoresNothing) {
    EXPECT_EQ(rejection_text(call("menubar_set")),
              "invalid args `snapshot` for command `menubar_set`: command menubar_set missing required key snapshot");
    // The argument is read before anything is sent or stored, so the rejected call leaves no trace
    // in either place.
    EXPECT_FALSE(m_state->snapshot());
    EXPECT_TRUE(m_events->emissions().empty());
}

TEST_F(MenubarCommands, WindowCommandsCheckTheirArguments) {
    // A whole number is accepted where a double is wanted, but the string "120" below is not
    // converted.
    EXPECT_EQ(json_body(call("menubar_resize", nlohmann::json{{"height", 120}})), "null");
    EXPECT_EQ(json_body(call("menubar_resize", nlohmann::json{{"height", 120.5}})), "null");
    EXPECT_EQ(rejection_text(call("menubar_resize")),
              "invalid args `height` for command `menubar_resize`: command menubar_resize missing required key height");
    EXPECT_EQ(rejection_text(call("menubar_resize", nlohmann::json{{"height", "120"}})),
              "invalid args `height` for command `menubar_resize`: invalid type: string \"120\", expected f64");
    EXPECT_EQ(json_body(call("menubar_open_chat", nlohmann::json{{"hostId", "local"}, {"sessionId", "s1"}})), "null");
    // `hostId` is valid here, so the check gets as far as the second argument and names that one.
    EXPECT_EQ(rejection_text(call("menubar_open_chat", nlohmann::json{{"hostId", "local"}})),
              "invalid args `sessionId` for command `menubar_open_chat`: command menubar_open_chat missing required key "
              "sessionId");
    // Accepted calls as well as rejected ones leave the events and the snapshot untouched.
    EXPECT_TRUE(m_events->emissions().empty());
    EXPECT_FALSE(m_state->snapshot());
}

TEST_F(MenubarCommands, HideAndOpenAppShareOneHandlerAndTakeAnyPayload) {
    for (const char* command : {"menubar_hide", "menubar_open_app"}) {
        EXPECT_EQ(json_body(call(command)), "null");
        // A raw byte payload has no keys to look up; it passes because the shared handler reads no
        // arguments.
        EXPECT_EQ(json_body(call(command, Bytes{1})), "null");
    }
}

TEST(MenubarCommandsWithoutState, ReportTheMissingState) {
    kestrafin::CommandRegistry registry;
    ASSERT_TRUE(register_commands(registry));
    // The state map is left empty on purpose. The null events do no harm, since `menubar_snapshot`
    // emits nothing.
    kestrafin::Dispatcher dispatcher(kestrafin::AppServices{nullptr, std::make_shared<kestrafin::testing::MapStates>()},
                                     std::move(registry));
    auto sink = std::make_shared<RecordingSink>();
    // Dispatch itself succeeds: the missing state comes back as the command's rejection and not as
    // a failure to dispatch.
    ASSERT_TRUE(kestrafin::command_dispatch(dispatcher, make_call("menubar_snapshot", nlohmann::json::object(), sink)));
    EXPECT_EQ(rejection_text(*sink->wait()),
              "state not managed for field `state` on command `menubar_snapshot`. You must call `.manage()` before "
              "using this command");
}

} // namespace
} // namespace menubar
