// The synchronous device commands through the dispatcher's sync road: null replies whatever
// the device side's state, refused arguments, epochs reaching the core and answers
// reaching the prompter.
#include "device/commands.hpp"

#include "device/device.hpp"

#include <dispatch/testing/fakes.hpp>
#include <test_support/asio.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

namespace {

using namespace kestrafin;
using kestrafin::testing::json_body;
using kestrafin::testing::rejection_text;

// Drives the two device commands through run_sync_body with recording fakes and compares the
// reply's body or the rejection's text. One AppServices carries the shared states and events, so a
// Device put under management in a test is the one that later commands of that test reach. The
// tests go from no device side, or one that failed to start, through arguments that don't parse,
// to a running device whose core and prompter are looked at directly after the commands.
// GoogleTest builds a new fixture for each test, so states and the temporary directory start
// fresh.
class DeviceCommands : public ::testing::Test {
protected:
    std::shared_ptr<kestrafin::testing::MapStates> states = std::make_shared<kestrafin::testing::MapStates>();
    std::shared_ptr<kestrafin::testing::RecordingEvents> events = std::make_shared<kestrafin::testing::RecordingEvents>();
    std::shared_ptr<AppServices> app = std::make_shared<AppServices>(AppServices{events, states});
    test_support::TempDir temp;

    // Waits for the sink, so the reply is in hand before a test looks at side effects. A missing
    // reply turns into a rejection reading "no reply", which fails the comparison instead of
    // dereferencing an empty result.
    Reply sync(std::string command, Payload payload, const SyncBody& body) {
        auto sink = std::make_shared<kestrafin::testing::RecordingSink>();
        run_sync_body(app, kestrafin::testing::make_call(std::move(command), std::move(payload), sink), body);
        auto reply = sink->wait();
        return reply ? *reply : Reply{Rejection{nlohmann::json("no reply")}};
    }
    Reply connection(nlohmann::json args) { return sync("device_connection", std::move(args), device::device_connection); }
    Reply answer(nlohmann::json args) { return sync("device_prompt_answer", std::move(args), device::device_prompt_answer); }
};

TEST_F(DeviceCommands, RepliesNullWithoutADeviceSide) {
    EXPECT_EQ(json_body(connection({{"hostId", "gw-1"}, {"epoch", 3}})), "null");
    EXPECT_EQ(json_body(answer({{"id", "dp-1"}, {"answer", "once"}})), "null");
    // A plain file where the device directory belongs makes start() fail: a Device is managed, but
    // its running() holds an error.
    temp.write("data/device-host", "a file");
    auto failed = states->manage(device::Device::start(temp / "data", temp / "plugins", events));
    EXPECT_FALSE(failed->running());
    EXPECT_EQ(json_body(connection({{"hostId", "gw-1"}})), "null");
    EXPECT_EQ(json_body(answer({{"id", "dp-1"}, {"answer", {{"deny", nullptr}}}})), "null");
}

TEST_F(DeviceCommands, RefusesUnreadableArguments) {
    EXPECT_EQ(rejection_text(connection(nlohmann::json::object())),
              "invalid args `hostId` for command `device_connection`: command device_connection missing required key "
              "hostId");
    // A negative epoch has to be refused, not wrapped into a huge unsigned one.
    EXPECT_EQ(rejection_text(connection({{"hostId", "gw"}, {"epoch", -1}})),
              "invalid args `epoch` for command `device_connection`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(rejection_text(answer({{"id", "dp-1"}, {"answer", "later"}})),
              "invalid args `answer` for command `device_prompt_answer`: unknown variant `later`, expected one of "
              "`once`, `always`, `deny`");
}

TEST_F(DeviceCommands, EpochsReachTheCoreAndAnswersThePrompter) {
    auto dev = states->manage(device::Device::start(temp / "data", temp / "plugins", events));
    auto host = dev->running();
    ASSERT_TRUE(host) << host.error();
    auto core = (*host)->core();
    EXPECT_TRUE(std::filesystem::exists(temp / "data/device-host/device.sqlite"));

    EXPECT_EQ(json_body(connection({{"hostId", "gw-1"}, {"epoch", 3}})), "null");
    EXPECT_TRUE(core->epoch_current("gw-1", 3));
    // A null epoch ends the connection, so epoch 3, current just before, no longer is.
    EXPECT_EQ(json_body(connection({{"hostId", "gw-1"}, {"epoch", nullptr}})), "null");
    EXPECT_FALSE(core->epoch_current("gw-1", 3));

    asio::io_context io;
    device::Prompt prompt;
    prompt.id = "dp-1";
    // The prompt has to be registered by ask() itself: both answers are sent before the wait is
    // run.
    auto wait = dev->prompter()->ask(prompt);
    // An id nobody asked about also gets null, and dp-1 stays open for the answer after it.
    EXPECT_EQ(json_body(answer({{"id", "dp-unknown"}, {"answer", "once"}})), "null");
    EXPECT_EQ(json_body(answer({{"id", "dp-1"}, {"answer", {{"always", nullptr}}}})), "null");
    EXPECT_EQ(test_support::run(io, std::move(wait)), device::Answer::always);
    EXPECT_EQ(events->emissions().front().label, "main");
}

} // namespace
