// slack_move_to_gateway against fake-gw connected through a real actor, with "slack.json"
// in a temp data directory: the three reply shapes, the requests in order with exactly
// their params, the reader's messages, the file kept on every failure and deleted after
// success, and no token anywhere but in the requests. Also linear::remove_legacy_key.
#include "legacy_tokens/linear.hpp"
#include "legacy_tokens/slack.hpp"

#include "gateway_fakes.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "dispatch/testing/fakes.hpp"
#include "fake_gw/fake_gw.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace {

using namespace std::chrono_literals;
using fake_gw::Rule;
using nlohmann::json;

// Drives the command from end to end: a fake gateway under a temp directory, a manager connected
// to it as machine "m", and the registered command called through run(). GoogleTest builds a new
// fixture for each TEST_F, so files, rules and received requests don't carry over between tests,
// only between the cases looped over inside one.
class SlackMove : public ::testing::Test {
protected:
    void SetUp() override {
        (void)gateway::activity_epoch::epoch();
        // Needed before write(), since an ofstream does not create missing directories.
        std::filesystem::create_directories(data);
        ::setenv("GW_CLIENT_DATA_DIR", data.c_str(), 1);
        auto started = fake_gw::FakeGw::start(dir / "gw");
        ASSERT_TRUE(started.has_value()) << started.error();
        gw = std::move(*started);
        // The default answer accepts any key; a test that needs a failure adds its own rule after
        // this one.
        gw->add_rule(Rule::answer("plugin.connections.setKey", "{}"));
        // Registered in `states`, which run() passes to the command, because the command finds its
        // manager there by type.
        manager = states->manage(std::make_shared<gateway::GatewayManager>(gateway::GatewayManager::Options{}));
        core::runtime::block_on(manager->connect("m", gateway::SocketTarget{gw->socket_path()}, sink));
        // Waits for the connection, so that a request for "m" does not end as "not_connected" like
        // the one for an unknown machine.
        ASSERT_TRUE(sink->wait_for("gateway.connected").has_value());
        ASSERT_TRUE(slack::register_commands(registry).has_value());
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // command reads it. Opening truncates what an earlier case wrote.
    void write(const std::string& text) { std::ofstream(file) << text; }

    // The command's reply through the dispatcher: the body, or the rejection's JSON.
    std::string run(std::string host = "m") {
        auto reply_sink = std::make_shared<kestrafin::testing::RecordingSink>();
        auto app = std::make_shared<const kestrafin::AppServices>(
            kestrafin::AppServices{std::make_shared<kestrafin::testing::RecordingEvents>(), states});
        kestrafin::run_async_body(app, kestrafin::testing::make_call("slack_move_to_gateway", json{{"hostId", host}}, reply_sink),
                                  *registry.async_body(kestrafin::CommandId::slack_move_to_gateway));
        // Without a reply within ten seconds, value() throws and the test fails instead of
        // hanging.
        auto reply = reply_sink->wait(10s).value();
        if (auto body = kestrafin::testing::json_body(reply)) return *body;
        return std::get<kestrafin::Rejection>(reply).value.dump();
    }
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        // Returns the whole history since SetUp, so a caller looping over cases must skip the
        // earlier ones. Dumping through plain json sorts the keys, which is why the expected
        // params read connection, key, pluginId although the code sets pluginId first.
        for (const auto& r : gw->received())
            if (r.method() == "plugin.connections.setKey") out.push_back(json::parse(r.line)["params"].dump());
        return out;
    }

    // Declared first because `data` and `file` are built from it, and so destroyed last, after the
    // gateway that runs beneath it.
    test_support::TempDir dir;
    std::filesystem::path data = dir / "data";
    std::filesystem::path file = data / "slack.json";
    std::unique_ptr<fake_gw::FakeGw> gw;
    std::shared_ptr<gateway_test::RecordingSink> sink = std::make_shared<gateway_test::RecordingSink>();
    std::shared_ptr<kestrafin::testing::MapStates> states = std::make_shared<kestrafin::testing::MapStates>();
    std::shared_ptr<gateway::GatewayManager> manager;
    kestrafin::CommandRegistry registry;
};

TEST_F(SlackMove, TokensGoUserFirstWithExactlyTheirParamsAndTheFileGoes) {
    // The first case lists the bot before the user and adds the unknown keys "scope" and "team",
    // showing that the sending order is fixed by the code and extra keys are ignored. The second
    // uses the one-string array form.
    struct Case {
        const char* name;
        std::string text;
        std::string reply;
        std::vector<std::string> sent;
    } cases[] = {
        {"both", R"({"bot":{"token":"xoxb-2","scope":"x"},"user":{"token":"xoxp-1"},"team":7})", R"({"moved":true})",
         {R"({"connection":"kestrafin.slack.user","key":"xoxp-1","pluginId":"kestrafin.slack"})",
          R"({"connection":"kestrafin.slack.bot","key":"xoxb-2","pluginId":"kestrafin.slack"})"}},
        {"user only, bot null", R"({"user":["xoxp-9"],"bot":null})", R"({"moved":true})",
         {R"({"connection":"kestrafin.slack.user","key":"xoxp-9","pluginId":"kestrafin.slack"})"}},
        {"no token", "{}", R"({"moved":false})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::log::Capture logs;
        // Marks where this case's requests start: the first case sends two, so the second compares
        // from index 2 on.
        const auto before = requests().size();
        write(c.text);
        EXPECT_EQ(run(), c.reply);
        auto sent = requests();
        EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()), c.sent);
        // Holds for "{}" as well: a readable file without tokens is deleted although the reply
        // says nothing moved.
        EXPECT_FALSE(std::filesystem::exists(file));
        auto info = logs.find("moved this device's Slack tokens to the machine");
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].field("host"), std::optional<std::string>("m"));
        for (const auto& r : logs.records()) {
            // All sample tokens contain "xox", so one search covers both kinds, in messages here
            // and in field values below.
            EXPECT_EQ(r.message.find("xox"), std::string::npos);
            for (const auto& f : r.fields) EXPECT_EQ(f.value.find("xox"), std::string::npos);
        }
    }
}

TEST_F(SlackMove, AFileThatCannotBeReadAsTextMovesNothingAndLogsNothing) {
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"absent", [] {}},
        {"a directory", [&] { std::filesystem::create_directories(file); }},
        {"not UTF-8", [&] { write("{\"user\": {\"token\": \"xoxp-\xff\"}}"); }},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left. Otherwise the directory would still stand at this
        // path, and the last case could not write its text there.
        std::filesystem::remove_all(file);
        c.make();
        core::log::Capture logs;
        EXPECT_EQ(run(), R"({"moved":false})") << c.what;
        EXPECT_TRUE(requests().empty()) << c.what;
        // Only records with the command's own target count, as other parts may log during the
        // call.
        for (const auto& r : logs.records()) EXPECT_NE(r.target, "slack") << c.what << ": " << r.message;
    }
}

TEST_F(SlackMove, AMalformedFileIsKeptAndNamed) {
    // Positions count from 1: in the second line, two spaces, "user" in quotes, the colon and a
    // space fill columns 1 to 10, so the stray brace is at 11. The shape cases hold sample tokens,
    // while the expected messages give only the category.
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"lone brace", "{", "slack.json isn't valid JSON (line 1, column 1)"},
        {"second line", "{\n  \"user\": }", "slack.json isn't valid JSON (line 2, column 11)"},
        {"array", "[1]", "slack.json isn't the shape the v1 app wrote (not an object)"},
        {"plain string user", R"({"user":"xoxp-secret"})", "slack.json isn't the shape the v1 app wrote (invalid type)"},
        {"entry without token", R"({"bot":{"tok":"xoxb-secret"}})", "slack.json isn't the shape the v1 app wrote (missing field)"},
        {"two-string array", R"({"user":["xoxp-a","xoxp-b"]})", "slack.json isn't the shape the v1 app wrote (invalid length)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::log::Capture logs;
        write(c.text);
        const auto reply = run();
        // Compares the full text, so the key order and the absence of further keys are checked
        // too.
        EXPECT_EQ(reply, nlohmann::ordered_json({{"moved", false}, {"malformed", c.message}, {"path", file.string()}}).dump());
        EXPECT_TRUE(std::filesystem::exists(file));
        auto warned = logs.find(c.message + "; kept it, moved nothing");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].field("path"), std::optional<std::string>(file.string()));
    }
    // Checked once after the loop, as the received list covers all the cases.
    EXPECT_TRUE(requests().empty());
}

TEST_F(SlackMove, AFailedRequestKeepsTheFileAndGivesItsError) {
    // Takes effect over the accepting rule from SetUp.
    gw->add_rule(Rule::fail("plugin.connections.setKey", -32000, "store locked"));
    write(R"({"user":{"token":"xoxp-1"},"bot":{"token":"xoxb-2"}})");
    const auto reply = json::parse(run());
    EXPECT_EQ(reply["type"], "rpc");
    EXPECT_EQ(reply["message"], "store locked");
    EXPECT_EQ(reply.dump().find("xox"), std::string::npos);
    EXPECT_EQ(requests().size(), 1u);  // the bot token waits for the user token's answer
    EXPECT_TRUE(std::filesystem::exists(file));

    // No machine "other" was connected, so the failure comes from the manager as "not_connected"
    // rather than from the gateway as "rpc". The file must survive both kinds.
    const auto unserved = json::parse(run("other"));
    EXPECT_EQ(unserved["type"], "not_connected");
    EXPECT_TRUE(std::filesystem::exists(file));
}

// Needs no gateway, only the data directory variable. That variable is shared by the whole
// process, so each test here sets its own value before use.
TEST(LinearLegacyKey, RemovesTheFileAndIgnoresEveryOutcome) {
    test_support::TempDir dir;
    ::setenv("GW_CLIENT_DATA_DIR", dir.path().c_str(), 1);
    std::ofstream(dir / "linear.json") << R"({"key":"lin_api_x"})";
    linear::remove_legacy_key();
    EXPECT_FALSE(std::filesystem::exists(dir / "linear.json"));
    linear::remove_legacy_key();  // absent: nothing happens
    // Left empty on purpose: std::filesystem::remove would delete an empty directory, so only the
    // directory check in remove_legacy_key_in keeps it.
    std::filesystem::create_directory(dir / "linear.json");
    linear::remove_legacy_key();  // a directory is not the key file
    EXPECT_TRUE(std::filesystem::is_directory(dir / "linear.json"));
    ::setenv("GW_CLIENT_DATA_DIR", (dir / "missing" / "deeper").c_str(), 1);
    // The data directory itself is missing here. The call has no result to check; the test passes
    // if nothing is thrown.
    linear::remove_legacy_key();
}

} // namespace
