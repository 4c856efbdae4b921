// The gadget commands through the dispatcher: an action reaches "main" unchanged; the
// window commands only check their arguments.
#include "gadget/commands.hpp"

#include <dispatch/testing/fakes.hpp>

#include <gtest/gtest.h>

namespace gadget {
namespace {

using kestrafin::Payload;
using kestrafin::Reply;
using kestrafin::testing::json_body;
using kestrafin::testing::make_call;
using kestrafin::testing::RecordingSink;
using kestrafin::testing::rejection_text;

class GadgetCommands : public ::testing::Test {
protected:
    // Registration has to come before the emplace, because the registry is moved into the
    // dispatcher; this is also why m_dispatcher is an optional filled in the constructor body.
    GadgetCommands() {
        kestrafin::CommandRegistry registry;
        EXPECT_TRUE(register_commands(registry));
        m_dispatcher.emplace(kestrafin::AppServices{m_events, std::make_shared<kestrafin::testing::MapStates>()},
                             std::move(registry));
    }
    // Sends one command through the dispatcher and insists on exactly one reply. With no reply the
    // count check fails and an empty Reply is returned, so the missing one is never dereferenced.
    Reply call(const char* command, Payload payload) {
        auto sink = std::make_shared<RecordingSink>();
        EXPECT_TRUE(kestrafin::command_dispatch(*m_dispatcher, make_call(command, std::move(payload), sink)));
        EXPECT_EQ(sink->count(), 1u) << command;
        return sink->count() ? *sink->wait() : Reply{};
    }
    // Shared with the dispatcher's AppServices, so tests can read what a command emitted. The
    // initializer runs before the constructor body, which already needs the pointer.
    std::shared_ptr<kestrafin::testing::RecordingEvents> m_events = std::make_shared<kestrafin::testing::RecordingEvents>();
    std::optional<kestrafin::Dispatcher> m_dispatcher;
};

TEST_F(GadgetCommands, ActionGoesToMainUnchanged) {
    // The null case shows that a key holding null counts as present, unlike the empty object
    // rejected in the next test.
    for (nlohmann::json action : {nlohmann::json{{"type", "open"}, {"id", 3}}, nlohmann::json(nullptr), nlohmann::json("x")}) {
        EXPECT_EQ(json_body(call("gadget_action", nlohmann::json{{"action", action}})), "null");
        auto emitted = m_events->emissions();
        // Emissions pile up over the loop, so the newest is compared; the assertion keeps back()
        // off an empty list.
        ASSERT_FALSE(emitted.empty());
        EXPECT_EQ(emitted.back().label, "main");
        EXPECT_EQ(emitted.back().event, "gadget-action");
        EXPECT_EQ(emitted.back().payload, action);
    }
    // From here emitting fails, yet the reply must still be null because gadget_action discards
    // the emission's result.
    m_events->fail_emissions();
    EXPECT_EQ(json_body(call("gadget_action", nlohmann::json{{"action", 1}})), "null");
}

TEST_F(GadgetCommands, WindowCommandsCheckTheirArguments) {
    // The integer 300 is accepted where the command reads a double.
    EXPECT_EQ(json_body(call("gadget_resize", nlohmann::json{{"width", 300}, {"height", 10.5}})), "null");
    EXPECT_EQ(rejection_text(call("gadget_resize", nlohmann::json{{"height", 10}})),
              "invalid args `width` for command `gadget_resize`: command gadget_resize missing required key width");
    EXPECT_EQ(json_body(call("gadget_set_visible", nlohmann::json{{"visible", false}})), "null");
    // Numbers are not coerced to booleans, so 1 is refused rather than read as true.
    EXPECT_EQ(rejection_text(call("gadget_set_visible", nlohmann::json{{"visible", 1}})),
              "invalid args `visible` for command `gadget_set_visible`: invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(rejection_text(call("gadget_set_visible", nlohmann::json{{"visible", nullptr}})),
              "invalid args `visible` for command `gadget_set_visible`: invalid type: null, expected a boolean");
    EXPECT_EQ(rejection_text(call("gadget_action", nlohmann::json::object())),
              "invalid args `action` for command `gadget_action`: command gadget_action missing required key action");
    // Covers the rejected gadget_action above too: it returned before reaching emit_to.
    EXPECT_EQ(m_events->emissions().size(), 0u);
}

} // namespace
} // namespace gadget
